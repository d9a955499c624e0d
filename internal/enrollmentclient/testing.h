#pragma once

#include <string>

// Only for tests that link nb_enrollmentclient_testorigin, the test variant of the client
// library: it lets a test point the production origin at a server it started itself (a TLS
// server on loopback with a port chosen at run time). The shipped library does not define
// this function, so a program that calls it does not link.
namespace nb::enrollmentclient::testing {

void setProductionOrigin(std::string origin);

}  // namespace nb::enrollmentclient::testing
