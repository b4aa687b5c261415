// Operators: the nineteen functions behind the expression operators,
// declared for modules in zqlib/module.h. Each reads its operands without
// changing or releasing them and returns a new val with one reference, or
// null after logging why not.
//
// Longs are 64-bit two's complement and wrap on overflow, so the most
// negative long divided by -1 is itself, as its negation is. A long divided
// by zero fails the whole operator ("division by zero"). Long ** is computed
// in double and truncated toward zero, saturating at the long limits (NaN
// gives 0). Shifts use the low six bits of the right operand. The right
// operand of ** may be any numeric type: it is read as a double.
#pragma once
#include "zqlib/module.h"
