// Boost.JSON and Boost.URL compiled into the program, for builds whose Boost
// has headers only (the MinGW-w64 one).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
