// Ctrl-C met by the analyses' own loops: with an interrupt already pending,
// each piece of work ends with AtlasError::Interrupted instead of running on.
#include <doctest/doctest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis_fixture.hpp"
#include "atlas/analysis/call_resolver.hpp"
#include "atlas/analysis/caller_lists.hpp"
#include "atlas/analysis/duplicate_detector.hpp"
#include "atlas/analysis/impact/file_impact.hpp"
#include "atlas/analysis/impact/function_impact.hpp"
#include "atlas/analysis/import_graph.hpp"
#include "atlas/analysis/nearest_module_index.hpp"
#include "atlas/analysis/pattern_detector.hpp"
#include "atlas/analysis/resolved_calls.hpp"
#include "atlas/call_graph.hpp"
#include "core/host_interrupt.hpp"
#include "gil.hpp"

using namespace kolma::atlas;
using kolma::atlas::testing::art;
namespace host_interrupt = kolma::core::host_interrupt;

namespace {

// A KeyboardInterrupt kept as the host's signal handler would leave it.
class PendingCtrlC {
 public:
  // The Gil member is built before this body runs, so the lock is held while the KeyboardInterrupt
  // is raised. keep_if_pending must report that it took the raised error; if it does not, the case
  // stops here instead of testing with nothing pending.
  PendingCtrlC() {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    REQUIRE(host_interrupt::keep_if_pending());
  }
  // Not copyable: each object pairs one raised interrupt with exactly one discard.
  PendingCtrlC(const PendingCtrlC&) = delete;
  PendingCtrlC& operator=(const PendingCtrlC&) = delete;
  // discard runs in the destructor body, before gil_ is destroyed, so the lock is still held.
  // Whatever interrupt is left is dropped, so the next case starts from its own fresh one.
  ~PendingCtrlC() { host_interrupt::discard(); }

 private:
  kolma_test::Gil gil_;
};

// True only for a failed Result whose error is the Interrupted alternative; a success or any other
// error gives false. The `template` keyword is needed because error()'s type depends on T.
template <class T>
bool interrupted(const Result<T>& result) {
  return !result && result.error().template is<AtlasError::Interrupted>();
}

}  // namespace

TEST_CASE("analyses: each loop over the index ends on a pending Ctrl-C") {
  // A class with two methods and a free function give the resolver, the class grouping and the
  // detectors something to loop over.
  const auto artifacts = std::make_shared<const std::vector<Artifact>>(std::vector<Artifact>{
      art("app.repo:OrderRepository", ArtifactKind::Class), art("app.repo:OrderRepository.find", ArtifactKind::Method),
      art("app.repo:OrderRepository.save", ArtifactKind::Method), art("app.svc:helper")});
  auto calls = std::make_shared<CallGraph>();
  // Two edges make the chain main -> run -> helper, so the caller walks have more than one level
  // to visit.
  calls->add(CallEdge{"app.svc.run", "helper", "app/svc.py", 1, CallType::Direct});
  calls->add(CallEdge{"app.svc.main", "app.svc.run", "app/svc.py", 2, CallType::Direct});
  ImportGraph imports;
  // a.py and b.py import each other, which forms exactly one cycle; the run without Ctrl-C at the
  // end counts it.
  imports.add(ImportRecord{"a.py", "b.py", "b", ImportType::Module, 1, std::nullopt, false});
  imports.add(ImportRecord{"b.py", "a.py", "a", ImportType::Module, 1, std::nullopt, false});
  // Built here, with no interrupt pending, because the packed caller walk and function impact read
  // from it.
  const auto resolved = ResolvedCalls::build(calls, artifacts);
  REQUIRE(resolved.has_value());

  struct Case {
    const char* name;
    // Returns true when the work ended with Interrupted.
    std::function<bool()> ends;
  };
  const Case cases[] = {
      {"the callee resolver's tables", [&] {
         // Each case makes its own check so that no state is carried from one case to the next.
         InterruptCheck check{"test"};
         return interrupted(CallResolver::build(*artifacts, check));
       }},
      {"the nearest-module trees", [&] {
         InterruptCheck check{"test"};
         NearestModuleIndex index;
         const std::vector<const Artifact*> candidates = {&(*artifacts)[0]};
         return interrupted(index.add(candidates, &check));
       }},
      {"resolving every call", [&] { return interrupted(ResolvedCalls::build(calls, artifacts)); }},
      {"the caller walk", [&] {
         InterruptCheck check{"test"};
         return interrupted(transitive_callers(calls->caller_map, "helper", 10, check));
       }},
      {"packing the caller lists", [&] {
         InterruptCheck check{"test"};
         // One callee name per edge, all "helper", so the two vectors have equal length.
         const std::vector<std::string_view> callees(calls->edges.size(), "helper");
         return interrupted(CallerLists::build(calls->edges, callees, check));
       }},
      {"the packed caller walk", [&] {
         InterruptCheck check{"test"};
         const CallerLists& lists = (*resolved)->callers();
         // value() relies on the call to the bare name "helper" having been resolved to the
         // artifact app.svc.helper.
         return interrupted(lists.transitive_callers(lists.find("app.svc.helper").value(), 10, check));
       }},
      {"the cycle search", [&] {
         InterruptCheck check{"test"};
         return interrupted(find_cycles(imports.forward_map, check));
       }},
      {"file impact", [&] { return interrupted(analyze_file(imports, "a.py")); }},
      {"function impact", [&] { return interrupted(analyze_function(**resolved, "app.svc.helper")); }},
      {"the class groups", [&] {
         InterruptCheck check{"test"};
         return interrupted(group_by_class(*artifacts, check));
       }},
      {"pattern detection", [&] { return interrupted(PatternDetector(*artifacts, 0.5).detect()); }},
      {"duplicate detection", [&] { return interrupted(DuplicateDetector(*artifacts).find_duplicates()); }},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // Made inside the loop, so each case gets a freshly raised interrupt, and each case's
    // interrupt is discarded when that iteration ends.
    PendingCtrlC pending;
    CHECK(c.ends());
  }
  // Without Ctrl-C the same work runs to its end.
  InterruptCheck check{"test"};
  // With nothing pending, the same graph yields its single a.py/b.py cycle.
  CHECK(find_cycles(imports.forward_map, check).value().size() == 1);
  CHECK(PatternDetector(*artifacts, 0.5).detect().has_value());
}
