// Conversion, hashing, compression and the upload.
#include "agent/inventory/uploader/uploader.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <utility>

#include "base/base64.h"
#include "common/log/log.h"
#include "common/util/call_api.h"
#include "common/util/instance_facts.h"

namespace morvex::inventory::uploader {
namespace {

constexpr const char* kPutInventoryPath = "/tarsk/api/instance/put_inventory";
constexpr int kApiTimeoutSecond = 10;
constexpr int kCompressionLevel = 7;
// The content hash of no content and of an empty list.
constexpr std::string_view kEmptyContent = "[]";

// The written form of an optional text: the text, or "<nil>".
std::string Text(const std::optional<std::string>& s) { return s ? *s : "<nil>"; }

// The item as a record with its field names; the content as its JSON text.
std::string Describe(const model::InventoryItem& item) {
  std::string content = "<nil>";
  if (item.Content) content = jsonutil::Write(jsonutil::ToValue(*item.Content)).value_or("?");
  return "{CaptureTime:" + Text(item.CaptureTime) + " Content:" + content +
         " ContentHash:" + Text(item.ContentHash) + " SchemaVersion:" + Text(item.SchemaVersion) +
         " TypeName:" + Text(item.TypeName) + "}";
}

std::string DescribeAll(const std::vector<model::InventoryItem>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ' ';
    out += Describe(item);
  }
  return out + "]";
}

}  // namespace

// ---- Conversion helpers ----

std::string calculateCheckSum(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

base::Result<std::string> ContentHash(const jsonutil::Value& content) {
  using Kind = jsonutil::Value::Kind;
  if (content.kind == Kind::kNull || (content.kind == Kind::kArray && content.items.empty())) {
    return calculateCheckSum(kEmptyContent);
  }
  auto text = jsonutil::Write(content);
  if (!text) return base::Fail(text.error());
  return calculateCheckSum(*text);
}

std::string toString(const jsonutil::Value& value) {
  if (value.kind == jsonutil::Value::Kind::kString) return value.text;
  return jsonutil::Write(value).value_or("");
}

std::map<std::string, std::string> convertToMap(const jsonutil::Value& value) {
  std::map<std::string, std::string> out;
  if (value.kind != jsonutil::Value::Kind::kObject) return out;
  // Of repeated keys the last one counts, as a decoder's map keeps it.
  for (const auto& [key, member] : value.members) out[key] = toString(member);
  return out;
}

base::Result<model::InventoryItem> convertToJYVInventoryItem(const model::Item& item) {
  using Kind = jsonutil::Value::Kind;
  model::InventoryItem out;
  out.CaptureTime = item.CaptureTime;
  out.SchemaVersion = item.SchemaVersion;
  out.TypeName = item.Name;
  std::vector<std::map<std::string, std::string>> content;
  switch (item.Content.kind) {
    case Kind::kNull:  // a gatherer without records: an empty list
      break;
    case Kind::kArray:
      content.reserve(item.Content.items.size());
      for (const auto& element : item.Content.items) content.push_back(convertToMap(element));
      break;
    case Kind::kObject:
      content.push_back(convertToMap(item.Content));
      break;
    default:
      return base::Fail(
          base::Errorf("Unsupported data format - {}.", jsonutil::KindName(item.Content.kind)));
  }
  out.Content = std::move(content);
  return out;
}

// ---- Compression and the request ----

base::Result<std::string> Compress(std::string_view text) {
  z_stream zs{};
  if (deflateInit2(&zs, kCompressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail(base::Error("deflate: cannot initialise"));
  }
  std::string out;
  // A sync flush adds at most a few bytes to what a finished stream would take.
  out.resize(deflateBound(&zs, static_cast<uLong>(text.size())) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  int rc = Z_OK;
  do {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, Z_SYNC_FLUSH);
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail(base::Errorf("deflate failed: {}", rc));
  out.resize(produced);
  return base::Base64Encode(out);
}

base::Result<void> PutInventory(const std::string& compressed, ApiResponse& response) {
  const log::Logger& logger = log::GetLogger();
  const std::string url = "https://" + util::GetServerHost() + kPutInventoryPath;
  if (auto called = util::CallApi("POST", url, nlohmann::json{{"items", compressed}}, response,
                                  kApiTimeoutSecond, true);
      !called) {
    return called;
  }
  if (response.ErrCode >= std::string_view("400")) {
    if (response.Result) {
      logger.Errorf("PutInventory failed, {}, {}, requestId {}", response.ErrCode, response.ErrMsg,
                    response.Result->RequestId);
    }
    return base::Fail(base::Error(response.ErrCode + " " + response.ErrMsg));
  }
  if (response.Result)
    logger.Infof("PutInventory success, requestId {}", response.Result->RequestId);
  return {};
}

base::Result<void> JYVCallerImpl::PutInventory(const model::PutInventoryInput& input) {
  auto text = jsonutil::Marshal(input.Items);
  if (!text) return base::Fail(text.error());
  auto compressed = Compress(*text);
  if (!compressed) return base::Fail(compressed.error());
  ApiResponse response;
  return uploader::PutInventory(*compressed, response);
}

// ---- The uploader ----

base::Result<std::unique_ptr<InventoryUploader>> NewInventoryUploader(const std::string&) {
  auto optimizer = NewOptimizerImpl();
  if (!optimizer) {
    log::GetLogger().Errorf("Unable to load optimizer for inventory uploader because - {}",
                            optimizer.error().Message());
    return base::Fail(optimizer.error());
  }
  return std::make_unique<InventoryUploader>(std::make_unique<JYVCallerImpl>(),
                                             std::move(*optimizer));
}

std::tuple<ConvertedItems, std::optional<base::Error>>
InventoryUploader::ConvertToJYVInventoryItems(const std::vector<model::Item>& items) {
  const log::Logger& logger = log::GetLogger();
  const bool debug = logger.Enabled(log::Level::kDebug);
  logger.Debug("Transforming collected inventory data to expected format");
  ConvertedItems lists;
  for (const auto& item : items) {
    auto newHash = ContentHash(item.Content);
    if (!newHash) {
      return {std::move(lists), base::Errorf("formatting inventory data of {} failed due to {}",
                                             item.Name, newHash.error().Message())};
    }
    if (debug) {
      logger.Debugf("Item being converted - {} with data - {} with checksum - {}", item.Name,
                    jsonutil::Write(item.Content).value_or(""), *newHash);
    }
    auto full = convertToJYVInventoryItem(item);
    if (!full) {
      return {std::move(lists), base::Errorf("formatting inventory data of {} failed due to {}",
                                             item.Name, full.error().Message())};
    }
    full->ContentHash = *newHash;
    if (debug) logger.Debugf("NonOptimized item - {}", Describe(*full));
    lists.nonOptimized.push_back(*full);

    const std::string oldHash = optimizer_->GetContentHash(item.Name);
    logger.Debugf("old hash - {}, new hash - {} for the inventory type - {}", oldHash, *newHash,
                  item.Name);
    if (oldHash == *newHash) {
      logger.Debugf("Inventory data for {} is same as before - we can just send content hash",
                    item.Name);
      model::InventoryItem hashOnly;
      hashOnly.CaptureTime = item.CaptureTime;
      hashOnly.TypeName = item.Name;
      hashOnly.SchemaVersion = item.SchemaVersion;
      hashOnly.ContentHash = *newHash;
      if (debug) logger.Debugf("Optimized item - {}", Describe(hashOnly));
      lists.optimized.push_back(std::move(hashOnly));
    } else {
      logger.Debugf("New inventory data for {} has been detected - can't optimize here", item.Name);
      if (debug) {
        logger.Debugf("Adding item - {} to the optimizedItems (since its new data)",
                      Describe(*full));
      }
      lists.optimized.push_back(std::move(*full));
    }
  }
  return {std::move(lists), std::nullopt};
}

base::Result<void> InventoryUploader::SendDataToJYV(
    const std::string& instanceId, const std::vector<model::InventoryItem>& items) {
  const log::Logger& logger = log::GetLogger();
  if (logger.Enabled(log::Level::kDebug)) {
    logger.Debugf("Uploading following inventory data to JYV - {} {}", instanceId,
                  DescribeAll(items));
  }
  logger.Infof("Number of Inventory Items: {}", items.size());
  model::PutInventoryInput input;
  input.InstanceId = instanceId;
  input.Items = items;
  if (auto put = jyvcaller_->PutInventory(input); !put) {
    logger.WithError(put.error())
        .Errorf("the following error occured while calling PutInventory API: {}",
                put.error().Message());
    return put;
  }
  logger.Debug("PutInventory was called successfully");
  updateContentHash(items);
  return {};
}

void InventoryUploader::updateContentHash(const std::vector<model::InventoryItem>& items) {
  const log::Logger& logger = log::GetLogger();
  logger.Debug("Updating cache");
  for (const auto& item : items) {
    if (auto updated = optimizer_->UpdateContentHash(item.TypeName.value_or(""),
                                                     item.ContentHash.value_or(""));
        !updated) {
      logger.Errorf("failed to update content hash cache because of - {}",
                    updated.error().Message());
    }
  }
}

}  // namespace morvex::inventory::uploader
