/*
 * startBackgroundTasks takes the router and starts nothing; its body is empty.
 */
#include "router/background.hpp"

#include "router/service.hpp"

namespace ombrix::router {

void startBackgroundTasks(Router&) {}

}  // namespace ombrix::router
