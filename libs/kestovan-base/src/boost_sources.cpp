// The compiled parts of Boost.Asio (with its SSL layer) and Boost.Beast, built once here.
// Every target is compiled with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (cmake/Toolchain.cmake), so their headers declare these
// functions instead of compiling them again in every source that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
