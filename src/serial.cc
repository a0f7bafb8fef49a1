#include "serial.h"

namespace rpzgen {

std::string chicagoSerial(std::chrono::system_clock::time_point) { return "0000000000"; }

}  // namespace rpzgen
