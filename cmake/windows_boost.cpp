// Boost.JSON and Boost.URL compiled into the Windows executable: Debian ships no MinGW
// build of Boost's libraries, and both are written to be built from these sources.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
