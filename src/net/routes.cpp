#include "net/routes.hpp"
