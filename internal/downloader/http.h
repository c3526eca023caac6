#pragma once
// The downloader's HTTP: the programs' one client (internal/httpclient), under the names the
// download code and its tests use.
#include "internal/httpclient/httpclient.h"

namespace kelvra::downloader {

using httpclient::CheckURL;
using httpclient::Failure;
using httpclient::FailureKind;
using httpclient::Fetch;
using httpclient::Handler;
using httpclient::Hop;
using httpclient::Request;
using httpclient::Response;
using httpclient::Session;

}  // namespace kelvra::downloader
