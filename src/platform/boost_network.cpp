// Asio and Beast compiled once for the whole program: the library makes every user build them as separately
// compiled (see CMakeLists.txt), so their non-template code is no longer generated again in each server file.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
