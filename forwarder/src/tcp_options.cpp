#include "forwarder/tcp_options.hpp"
