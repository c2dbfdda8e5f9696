// Boost.Asio is compiled once, here, for the whole program
// (BOOST_ASIO_SEPARATE_COMPILATION is set project-wide).
#include <boost/asio/impl/src.hpp>
