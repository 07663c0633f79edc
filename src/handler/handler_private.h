// The handler record, shared by its lifecycle code and the dispatch.
#pragma once

#include "lumhttp.h"

#include "common/owned.h"

struct _LUMHttpHandler {
    lum::OwnedString app_name; // APPNAME of the package configuration
    LUMHttpRequestCallback callback = nullptr;
    gpointer user_data = nullptr;
    lum::Owned<LUMHttpServerSocket, lum_http_server_socket_free> server_socket;
};
