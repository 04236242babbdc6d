// The router's long-lived background tasks (catalog syncer, update checker).
#pragma once

namespace ombrix::router {
class Router;
// Starts every background task on the router's io_context, bound to its stop signal,
// and writes their start lines.
void startBackgroundTasks(Router& router);
}  // namespace ombrix::router
