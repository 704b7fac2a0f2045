// A fraction number as its shortest round-trip text, as the stored-value conversions and the
// workflow conditions write it: at least one fraction digit ("3.0", "0.1"), exponent form
// ("1e-05", "1.5e+16") when the decimal exponent is below -4 or at least 16, "nan", "inf".
#pragma once

#include <string>

namespace quorvel::util {

std::string float_text(double d);

}  // namespace quorvel::util
