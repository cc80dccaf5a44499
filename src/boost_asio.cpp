// Asio's and Beast's own compiled parts (schedulers, reactors, TLS context,
// error categories, HTTP and WebSocket helpers) in one translation unit
// instead of in every one that includes them: the build defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
