// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast,
// built once here. Every file that includes Asio or Beast links
// vorn_beastlib, which defines BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION for it, so those files only declare what
// this one defines instead of compiling it inline again each.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
