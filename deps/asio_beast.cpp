// The compiled parts of Asio, Asio's SSL layer and Beast, built once for the
// whole program. Every other source sees them as declarations only
// (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION are
// set for the whole build), which keeps each includer's compile short.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
