// Error values: only truly operating-system-independent code.
#include "error.h"

#include <algorithm>
#include <cstring>
#include <iterator>

struct Error::State {
  std::vector<TextPiece> pieces;
  int code = 0;
};

TextPiece OwnedPiece(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  std::string_view bytes = *owned;
  return TextPiece{std::move(owned), bytes};
}

FixedText& FixedText::operator<<(std::string_view text) {
  size_t n = std::min(text.size(), capacity_ - size_);
  std::memcpy(data_ + size_, text.data(), n);
  size_ += n;
  return *this;
}

FixedText& FixedText::operator<<(unsigned long long n) {
  char digits[20];
  size_t at = sizeof digits;
  do digits[--at] = static_cast<char>('0' + n % 10);
  while ((n /= 10) != 0);
  return *this << std::string_view(digits + at, sizeof digits - at);
}

FixedText& FixedText::Hex(unsigned long long n) {
  char digits[16];
  size_t at = sizeof digits;
  do digits[--at] = "0123456789abcdef"[n % 16];
  while ((n /= 16) != 0);
  return *this << std::string_view(digits + at, sizeof digits - at);
}

// What a draft's pieces refer to: its text, its copies of views, and what
// keeps the bytes of those views alive.
struct Error::Draft::Storage {
  std::unique_ptr<char[]> text;
  std::unique_ptr<std::string_view[]> views;
  size_t viewsRoom = 0, viewsUsed = 0;
  std::shared_ptr<const void> owners[4];
  size_t ownersUsed = 0;
};

Error::Draft::Draft(size_t capacity, size_t pieces, size_t views)
    : state_(std::make_shared<State>()), storage_(std::make_shared<Storage>()) {
  state_->pieces.reserve(std::max<size_t>(pieces, 1));
  storage_->text.reset(new char[capacity]);
  storage_->views.reset(new std::string_view[views]);
  storage_->viewsRoom = views;
  text_ = FixedText(storage_->text.get(), capacity);
}

TextPiece Error::Draft::Written(size_t from) const {
  std::string_view text = text_.View();
  return TextPiece{storage_, text.substr(std::min(from, text.size())), {}};
}

TextPiece Error::Draft::Views(std::shared_ptr<const void> owner,
                              std::span<const std::string_view> views) {
  Storage& s = *storage_;
  bool known = false;
  for (size_t i = 0; i < s.ownersUsed; ++i) known = known || s.owners[i] == owner;
  if (views.size() > s.viewsRoom - s.viewsUsed || (!known && s.ownersUsed == std::size(s.owners)))
    return TextPiece{std::move(owner), {}, views};
  if (!known) s.owners[s.ownersUsed++] = std::move(owner);
  std::string_view* copy = s.views.get() + s.viewsUsed;
  std::copy(views.begin(), views.end(), copy);
  s.viewsUsed += views.size();
  return TextPiece{storage_, {}, {copy, views.size()}};
}

void Error::Draft::Add(TextPiece piece) { state_->pieces.push_back(std::move(piece)); }

Error Error::Draft::Finish(int code) {
  if (state_->pieces.empty()) Add(Written(0));
  state_->code = code;
  return Error(std::move(state_));
}

Error::Error(std::string message, int code)
    : state_(std::make_shared<const State>(State{{OwnedPiece(std::move(message))}, code})) {}

Error Error::System(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += SystemMessage(code, path);
  return Error(std::move(text), code);
}

Error Error::FromPieces(std::vector<TextPiece> pieces, int code) {
  Error e;
  e.state_ = std::make_shared<const State>(State{std::move(pieces), code});
  return e;
}

int Error::Code() const { return state_ ? state_->code : 0; }

std::string Error::Message() const {
  std::string text;
  for (const TextPiece& p : Pieces()) p.ForEach([&](std::string_view bytes) { text += bytes; });
  return text;
}

namespace {
// At namespace scope, so that its first use registers nothing: that may be
// when memory has run out.
const std::vector<TextPiece> noPieces;
}  // namespace

const std::vector<TextPiece>& Error::Pieces() const { return state_ ? state_->pieces : noPieces; }
