// The socket API's address functions and types (inet_pton, inet_ntop,
// AF_INET, in6_addr, ...), wherever the system declares them.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
