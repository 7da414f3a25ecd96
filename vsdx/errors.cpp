/*
 * Defines the named error values once for the whole library; Error keeps the address of one of
 * these objects, so a second object with the same text would not match in Error::Is.
 */
#include "vsdx/errors.h"

namespace lantix::vsdx {

const ErrorValue ErrInvalidFormat{"invalid vsdx format"};
const ErrorValue ErrShapeNotFound{"shape not found"};
const ErrorValue ErrNotGroup{"shape is not a group"};
const ErrorValue ErrUngroupUnsupported{"ungroup unsupported for rotated or flipped groups"};
const ErrorValue ErrFormulaNotImplemented{"formula function not implemented"};
const ErrorValue ErrFormulaSyntax{"formula syntax error"};
const ErrorValue ErrSourceMasterNil{"source master is nil"};
const ErrorValue ErrPartsTooLarge{"parts to read exceed the bound"};
const ErrorValue ErrSVGTooLarge{"svg document too large"};

}  // namespace lantix::vsdx
