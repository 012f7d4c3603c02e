// Package apiserver: every source from which a program of the agent family learns where
// its management server is and how to talk to it (server domain, region id, root
// certificates, extra headers), the special-region hooks, and the connection check and
// header-carrying requests the providers use. The providers and the default lists are in
// providers.h. Shared by the agent, the plug-in manager and the updater. Depends on base,
// common/log, common/httpbase, common/httputil, common/requester, base/settings,
// common/pathutil, common/instance, common/networkcategory and common/fromexemodel; never
// on agent packages.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "common/httpbase/httpbase.h"
#include "common/httputil/httputil.h"
#include "common/log/log.h"
#include "common/requester/requester.h"

namespace morvex::apiserver {

// What a special-region check decides.
struct QzuRegionCheck {
  std::string regionId;  // the region id to use from now on
  bool isQzu = false;    // whether the machine is in a special region
};

// Takes the logger, the region id and the intranet domain suffix about to be appended.
using CheckQzuRegionFunc =
    std::function<QzuRegionCheck(const log::FieldLogger& logger, const std::string& regionId,
                                 const std::string& intranetDomain)>;
// Gives the special-region headers (and the error of reading them).
using GetQzuHeaderFunc = std::function<requester::ExtraHeaders(const log::FieldLogger& logger)>;

// Replace the hook (an empty function unsets it). Each program's start-up sets the region
// check before it first asks for the server domain; the check sets the header hook once it
// has found a special region.
void SetCheckQzuRegionFunc(CheckQzuRegionFunc f);
void SetGetQzuHeadersFunc(GetQzuHeaderFunc f);
// The hooks as set now; empty while unset. Safe against a concurrent setter.
CheckQzuRegionFunc LoadCheckQzuRegionFunc();
GetQzuHeaderFunc LoadGetQzuHeadersFunc();

// "Unknown connection detection response".
const base::Error& errUnknownDetectionResponse();

// GETs "https://" + domain + "/tarsk/api/connection_detect" without extra headers;
// success only on a reply of exactly "ok".
base::Result<void> ConnectionDetect(const log::FieldLogger& logger, const std::string& domain);

// A GET through the shared transport with the agent's User-Agent and the given headers
// (which may replace it), 5 s for each attempt. When the server's certificate cannot be
// verified, the root certificates are gathered anew and the request is tried with each
// growing pool; a pool that works becomes the shared transport's. A status above 400 gives
// a StatusCodeError together with the reply text. A body longer than bodyLimit is an error.
httputil::TextReply HttpGetWithSpecifiedHeader(const log::FieldLogger& logger,
                                               const std::string& url,
                                               const requester::HttpHeaders& headers,
                                               std::size_t bodyLimit = httpbase::kDefaultBodyLimit);
// HttpGetWithSpecifiedHeader without caller headers.
httputil::TextReply HttpGetWithoutExtraHeader(const log::FieldLogger& logger,
                                              const std::string& url,
                                              std::size_t bodyLimit = httpbase::kDefaultBodyLimit);
// The same as a POST of data; contentType "text" sends "text/plain; charset=utf-8", any
// other value "application/json; charset=utf-8".
httputil::TextReply HttpPostWithSpecifiedHeader(const log::FieldLogger& logger,
                                                const std::string& url, const std::string& data,
                                                const std::string& contentType,
                                                const requester::HttpHeaders& headers);

}  // namespace morvex::apiserver
