/*
 * Creates a heap type from a spec with default flags plus extra_flags; on failure it returns
 * nullptr with the Python error set.
 */
#include "py/binding/native_object.hpp"

namespace kolma::py {

PyTypeObject* make_heap_type(const char* qualified_name, int basicsize, unsigned int extra_flags, PyType_Slot* slots) {
  PyType_Spec spec{qualified_name, basicsize, 0, Py_TPFLAGS_DEFAULT | extra_flags, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace kolma::py
