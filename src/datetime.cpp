#include "src/datetime.hpp"
