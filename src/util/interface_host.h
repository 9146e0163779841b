// The interface host name: a pseudo host name that no real host has. Requests
// for it never leave the proxy and reach the web interface; configuration
// synchronisation and generated pages address the interface by it.
#pragma once

// A macro as well, for page texts assembled from string literals.
#define QV_INTERFACE_HOSTNAME "quillvane.invalid"
constexpr const char *INTERFACE_HOSTNAME = QV_INTERFACE_HOSTNAME;
