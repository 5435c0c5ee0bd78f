/*
 * Process entry point: hands its arguments to zemra::server_main and returns its result.
 */
#include "zemraserver/service/service_host.h"

int main(int argc, char** argv) { return zemra::server_main(argc, argv); }
