// The compiled parts of Asio, its TLS support and Beast, built once here rather than in every
// source that includes them: with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION set for the whole build, the other sources see declarations
// only, which takes a sixth off the compile time of a networking source.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
