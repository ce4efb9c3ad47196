#pragma once
#include <Python.h>

namespace kolma::py {
// The ArtifactKind class: eight str constants, no instances from Python.
PyTypeObject* artifact_kind_type();
}
