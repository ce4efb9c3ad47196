// The module-level functions: version, init_logging, compute_file_hash.
#pragma once

#include <Python.h>

namespace kolma::py {
extern PyMethodDef kVersionDef;
extern PyMethodDef kInitLoggingDef;
extern PyMethodDef kComputeFileHashDef;
}  // namespace kolma::py
