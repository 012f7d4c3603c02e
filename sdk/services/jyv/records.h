// The records of the orchestration service's operations, as operations.def declares them:
// each nested record a plain struct; for each operation Op the request record OpRequest (an
// RPC request with the operation's fields) and the reply record OpResponse (the base
// response with the reply's fields). Field names are the parameter and member names; types
// of nested records are written qualified, since records share names with fields.
#pragma once

#include "sdk/services/jyv/operation.h"

namespace morvex::sdk::services::jyv {

// clang-format off
#define JYV_RECORD(R) struct R {
#define JYV_OPERATION(Op)                                                                    \
  struct Op##Request final : OperationRequest {                                              \
    Op##Request();
#define JYV_REPLY(Op)                                                                        \
  };                                                                                         \
  struct Op##Response final : OperationResponse {                                            \
    Op##Response();
#define JYV_END() };
#define JYV_FIELD(Name, K) FieldType<Kind::k##K> Name{};
#define JYV_NESTED(Name, K, R) NestedType<Kind::k##K, jyv::R> Name{};
// clang-format on
#include "sdk/services/jyv/operations.def"

}  // namespace morvex::sdk::services::jyv
