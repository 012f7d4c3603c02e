#include "cli/parser.h"

namespace morvex::cli {

base::Result<Parser::Next> Parser::readNext() {
  if (current_ >= args_.size()) return Next{};
  std::string w = args_[current_++];

  // A single-value flag takes the next argument whatever it looks like.
  if (currentFlag_ != nullptr && currentFlag_->AssignedMode == AssignedSingle &&
      currentFlag_->value_.empty()) {
    Flag* flag = currentFlag_;
    currentFlag_ = nullptr;
    if (auto ok = flag->Assign(std::move(w)); !ok) return base::Fail(ok.error());
    return Next{.more = true};
  }

  std::string_view head = w;
  std::optional<std::string> value;
  if (size_t split = w.find_first_of("=:"); split != std::string::npos) {
    head = std::string_view(w).substr(0, split);
    if (split + 1 < w.size()) value = w.substr(split + 1);
  }

  Flag* flag = nullptr;
  if (head.starts_with("--")) {
    if (head.size() <= 2) return base::Fail(base::Error("not support '--' in command line"));
    auto found = detector_.DetectLong(head.substr(2));
    if (!found) return base::Fail(found.error());
    flag = *found;
  } else if (head.starts_with("-")) {
    if (head.size() != 2) return base::Fail(base::Errorf("not support flag form {}", head));
    auto found = detector_.DetectShorthand(static_cast<unsigned char>(head[1]));
    if (!found) return base::Fail(found.error());
    flag = *found;
  }

  if (flag != nullptr) {
    if (!flag->IsAssigned()) {
      flag->SetAssigned(true);
    } else if (flag->AssignedMode != AssignedRepeatable) {
      return base::Fail(base::Errorf("{} duplicated", flag->GetFormation()));
    }
    currentFlag_ = nullptr;
    if (value) {
      if (auto ok = flag->Assign(std::move(*value)); !ok) return base::Fail(ok.error());
    } else if (flag->NeedsValue()) {
      currentFlag_ = flag;
    }
    return Next{.flag = flag, .more = true};
  }

  if (currentFlag_ != nullptr) {
    if (auto ok = assignPending(std::move(w)); !ok) return base::Fail(ok.error());
    return Next{.more = true};
  }
  return Next{.word = std::move(w), .more = true};
}

base::Result<void> Parser::assignPending(std::string word) {
  Flag* flag = currentFlag_;
  auto ok = flag->Assign(std::move(word));
  if (ok && !flag->NeedsValue()) currentFlag_ = nullptr;
  return ok;
}

Parser::All Parser::ReadAll() {
  All all;
  while (true) {
    auto next = readNext();
    if (!next) {
      all.error = next.error();
      return all;
    }
    if (next->word && !next->word->empty()) all.words.push_back(std::move(*next->word));
    if (!next->more) return all;
  }
}

std::vector<std::string> Parser::Rest() const {
  return std::vector<std::string>(args_.begin() + static_cast<std::ptrdiff_t>(current_),
                                  args_.end());
}

}  // namespace morvex::cli
