#pragma once
#include <Python.h>

namespace kolma::py {
// The Atlas class: the Python face of one index engine.
PyTypeObject* atlas_type();
}
