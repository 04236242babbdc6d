#include "net/exchange.hpp"
