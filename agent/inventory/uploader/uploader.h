// Package uploader: turns gathered inventory items into upload items, uploads them to the
// management server ("/tarsk/api/instance/put_inventory", the item list written as JSON,
// raw-deflated and base64-encoded) and remembers, per inventory type, the hash of the content
// last uploaded successfully, so that unchanged content travels as its hash alone.
//
// The content-hash store is one process-wide map, reloaded from its file whenever a store is
// made; runs never overlap (they happen under the enforcement lock). Depends on base, common
// and the inventory records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/inventory/model/model.h"
#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::inventory::uploader {

// ---- The content-hash store ----

class Optimizer {
 public:
  virtual ~Optimizer() = default;
  // The hash last uploaded for the type; empty when none is known.
  virtual std::string GetContentHash(const std::string& inventoryItemName) = 0;
  // Remembers the hash of the type and writes the store file.
  virtual base::Result<void> UpdateContentHash(const std::string& inventoryItemName,
                                               const std::string& hash) = 0;
};

// The store kept in the file DefaultDataStorePath / instance id / folder / file: a JSON object
// from type name to hash, written whole (mode 0600, directories 0700) after every change.
class Impl final : public Optimizer {
 public:
  std::string GetContentHash(const std::string& inventoryItemName) override;
  base::Result<void> UpdateContentHash(const std::string& inventoryItemName,
                                       const std::string& hash) override;

  // The store file; empty when the instance id can't name a directory (nothing is kept).
  const std::string& Location() const { return location_; }

 private:
  friend base::Result<std::unique_ptr<Impl>> NewOptimizerImplWithLocation(
      const std::string& instanceId, const std::string& folderName, const std::string& fileName);
  std::string location_;
};

// NewOptimizerImplWithLocation with the instance id, "Inventory" and "contentHash".
base::Result<std::unique_ptr<Impl>> NewOptimizerImpl();
// Replaces the process-wide map with the store file's content; a file that is missing,
// unreadable or not a JSON object of texts counts as empty. An instance id that is not one
// path element (empty, ".", "..", or holding "/" or NUL) keeps no file: every type is then
// sent in full. Never fails.
base::Result<std::unique_ptr<Impl>> NewOptimizerImplWithLocation(const std::string& instanceId,
                                                                 const std::string& folderName,
                                                                 const std::string& fileName);

// ---- The sender ----

class JYVCaller {
 public:
  virtual ~JYVCaller() = default;
  virtual base::Result<void> PutInventory(const model::PutInventoryInput& input) = 0;
};

// Writes the items as JSON, compresses them and sends them (PutInventory below).
class JYVCallerImpl final : public JYVCaller {
 public:
  base::Result<void> PutInventory(const model::PutInventoryInput& input) override;
};

// The result part of the upload reply.
struct JYVResult {
  std::string RequestId;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("RequestId", &JYVResult::RequestId));
  }
};

// The upload reply (keys matched without regard to letter case).
struct ApiResponse {
  std::string ErrCode;
  std::string ErrMsg;
  std::optional<JYVResult> Result;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("errCode", &ApiResponse::ErrCode),
                           jsonutil::Field("errMsg", &ApiResponse::ErrMsg),
                           jsonutil::Field("result", &ApiResponse::Result));
  }
};

// A raw deflate stream (no wrapper) at level 7 ended by a sync flush (the bytes 00 00 FF FF)
// without a final block, as padded standard base64.
base::Result<std::string> Compress(std::string_view text);

// POSTs {"items": compressed} to the server (10 s, logged at debug). Fails when the call
// fails or the reply's error code is at least "400" byte by byte (the error is the code, a
// blank and the message).
base::Result<void> PutInventory(const std::string& compressed, ApiResponse& response);

// ---- The uploader ----

// What ConvertToJYVInventoryItems makes: one element per item in both lists, in item order.
struct ConvertedItems {
  // Hash-only items for the types whose content is unchanged, full ones for the others.
  std::vector<model::InventoryItem> optimized;
  std::vector<model::InventoryItem> nonOptimized;
};

class InventoryUploader {
 public:
  InventoryUploader(std::unique_ptr<JYVCaller> jyvcaller, std::unique_ptr<Optimizer> optimizer)
      : jyvcaller_(std::move(jyvcaller)), optimizer_(std::move(optimizer)) {}

  // Hashes and converts every item; stops at the first item that can't be converted
  // ("formatting inventory data of <type> failed due to <error>"), the lists made so far
  // beside the error.
  std::tuple<ConvertedItems, std::optional<base::Error>> ConvertToJYVInventoryItems(
      const std::vector<model::Item>& items);

  // Sends the items; only after a success are their hashes stored.
  base::Result<void> SendDataToJYV(const std::string& instanceId,
                                   const std::vector<model::InventoryItem>& items);

 private:
  void updateContentHash(const std::vector<model::InventoryItem>& items);

  std::unique_ptr<JYVCaller> jyvcaller_;
  std::unique_ptr<Optimizer> optimizer_;
};

// An uploader with a new store (NewOptimizerImpl) and the real sender.
base::Result<std::unique_ptr<InventoryUploader>> NewInventoryUploader(
    const std::string& instanceId);

// ---- Conversion helpers ----

// The padded base64 of the MD5 digest of data (24 characters).
std::string calculateCheckSum(std::string_view data);
// The content hash of an item's content: calculateCheckSum of its compact JSON text, "[]" for
// no content and for an empty list. Fails only for content the writer refuses.
base::Result<std::string> ContentHash(const jsonutil::Value& content);
// The upload item of a gathered one: the content (a list of records, or a single record)
// as a list of text maps; other content fails with "Unsupported data format - <kind>.".
base::Result<model::InventoryItem> convertToJYVInventoryItem(const model::Item& item);
// The members of an object as texts (toString); anything else gives an empty map.
std::map<std::string, std::string> convertToMap(const jsonutil::Value& value);
// A text as it is; any other value as its compact JSON text.
std::string toString(const jsonutil::Value& value);

}  // namespace morvex::inventory::uploader
