/*
 * Turns the engine's duplicate matches into a list of dicts, one per match, carrying both
 * artifacts' names, files and line ranges, the similarity, the match type as text, and a
 * suggestion.
 */
#include "py/atlas_duplicates.hpp"

#include "atlas/duplicate_analysis.hpp"
#include "py/binding_error.hpp"
#include "py/convert.hpp"

namespace kolma::py {

PyObject* atlas_find_duplicates(atlas::Atlas& engine) {
  auto matches = atlas::find_duplicates(engine);
  if (!matches) return raise_atlas_error(std::move(matches.error()));
  // The list is preallocated to the match count; each slot receives its dict through
  // PyList_SET_ITEM.
  Ref list = new_list(matches->size());
  for (std::size_t i = 0; i < matches->size(); ++i) {
    const atlas::DuplicateMatch& m = (*matches)[i];
    Ref d = new_dict();
    PyObject* o = d.get();
    const bool ok = dict_set_str(o, "artifact_a", m.artifact_a) && dict_set_str(o, "artifact_b", m.artifact_b) &&
                    dict_set_str(o, "file_a", m.file_a) && dict_set_str(o, "file_b", m.file_b) &&
                    dict_set_line_range(o, "lines_a", m.lines_a.first, m.lines_a.second) &&
                    dict_set_line_range(o, "lines_b", m.lines_b.first, m.lines_b.second) &&
                    dict_set_float(o, "similarity", m.similarity) &&
                    dict_set_str(o, "match_type", atlas::match_type_text(m.match_type)) &&
                    dict_set_str(o, "suggestion", m.suggestion);
    // Returning here drops the unfinished dict and the partly filled list through their Refs.
    if (!ok) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list.release();
}

}  // namespace kolma::py
