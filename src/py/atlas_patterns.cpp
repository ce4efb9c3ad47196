/*
 * Exposes pattern detection to Python. atlas_detect_patterns runs a fresh detection over the
 * engine, while atlas_get_patterns reads the patterns already stored in the repository. Both turn
 * their vector into a list of dicts through patterns_to_py. An engine error is raised through
 * raise_atlas_error, and a failed conversion makes the method return nullptr.
 */
#include "py/atlas_patterns.hpp"

#include "atlas/pattern_analysis.hpp"
#include "core/logging.hpp"
#include "py/binding_error.hpp"
#include "py/convert.hpp"

namespace kolma::py {

namespace {

// Keys in the order Python callers see them.
Ref patterns_to_py(const std::vector<atlas::DetectedPattern>& patterns) {
  Ref list = new_list(patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const atlas::DetectedPattern& p = patterns[i];
    Ref d = new_dict();
    PyObject* o = d.get();
    const bool ok = dict_set_str(o, "pattern_type", atlas::pattern_type_text(p.pattern_type)) &&
                    dict_set_str(o, "name", p.name) && dict_set_str(o, "file_path", p.file_path) &&
                    dict_set_float(o, "confidence", p.confidence) && dict_set_str_list(o, "artifacts", p.artifacts) &&
                    dict_set_str_list(o, "indicators", p.indicators) && dict_set_str(o, "explanation", p.explanation);
    // A failed insert abandons the whole list: the empty Ref sends callers down their nullptr
    // path, and d and the partial list are released by their Ref destructors.
    if (!ok) return {};
    // PyList_SET_ITEM steals the reference, hence release() rather than get().
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

}  // namespace

PyObject* atlas_detect_patterns(atlas::Atlas& engine) {
  auto found = atlas::detect_patterns(engine);
  if (!found) return raise_atlas_error(std::move(found.error()));
  Ref list = patterns_to_py(*found);
  if (!list) return nullptr;
  // Logged only after the conversion succeeded, so a failed conversion reports no count.
  KLOG(log::Level::Info, "kolma_native", "Pattern detection complete", log::u64("pattern_count", found->size()));
  return list.release();
}

PyObject* atlas_get_patterns(atlas::Atlas& engine) {
  auto stored = engine.repository().get_patterns();
  if (!stored) return raise_atlas_error(std::move(stored.error()));
  Ref list = patterns_to_py(*stored);
  return list ? list.release() : nullptr;
}

}  // namespace kolma::py
