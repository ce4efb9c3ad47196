#include "py/module.hpp"

namespace kolma::py {
PyObject* module_entry() {
  static PyModuleDef def = {PyModuleDef_HEAD_INIT, "kolma_native", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  return PyModule_Create(&def);
}
}  // namespace kolma::py
