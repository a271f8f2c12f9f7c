#include "host/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "dos/console.h"
#include "dos/sys.h"
#include "host/dos_output.h"

namespace host {

namespace {

constexpr unsigned char kEscape = 0xFF;
constexpr int kDefaultColumns = 80, kDefaultRows = 25;
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kCandidates = 4;  // connections still to prove themselves
constexpr char kAnswer = '\0';          // the token was taken; the end was seen
constexpr unsigned char kCtrlC = 0x03;

std::string RandomToken(std::string& failure) {
  const int fd = dos::SysOpen("/dev/urandom", O_RDONLY);
  std::string bytes;
  if (fd < 0 || dos::ReadWhole(fd, bytes, kTokenBytes) != dos::kOk || bytes.size() != kTokenBytes) {
    failure = std::string("no random token (") + std::strerror(fd < 0 ? errno : EIO) + ")";
  }
  if (fd >= 0) (void)dos::SysClose(fd);
  std::string token;
  for (unsigned char b : bytes) {
    token += "0123456789abcdef"[b >> 4];
    token += "0123456789abcdef"[b & 15];
  }
  return failure.empty() ? token : "";
}

void CloseFd(int& fd) {
  if (fd >= 0) (void)dos::SysClose(fd);
  fd = -1;
}

}  // namespace

// ---------------------------------------------------------------- the screen

LiveScreen::LiveScreen() { Reset(kDefaultColumns, kDefaultRows); }

void LiveScreen::Reset(int cols, int rows) {
  cols_ = cols > 0 ? cols : kDefaultColumns;
  rows_ = rows > 0 ? rows : kDefaultRows;
  cells_.assign(rows_, std::string(cols_, ' '));
  shown_.assign(rows_, "");
  row_ = col_ = 0;
  live_ = -1;
}

std::size_t LiveScreen::Take(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (pending_.empty() && c != kEscape) {
      Teletype(c);
      continue;
    }
    pending_ += bytes[i];
    if (!Message()) continue;
    pending_.clear();
    if (std::exchange(marked_, false)) return i + 1;
  }
  return bytes.size();
}

bool LiveScreen::Message() {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(pending_[i]); };
  if (pending_.size() < 2) return false;
  switch (at(1)) {
    case kEscape: Teletype(kEscape); return true;
    case 'P':
      if (pending_.size() < 4) return false;
      row_ = at(2) < rows_ ? at(2) : rows_ - 1;
      col_ = at(3) < cols_ ? at(3) : cols_ - 1;
      return true;
    case 'G':
      if (pending_.size() < 4) return false;
      Close();
      Reset(at(2), at(3));
      return true;
    case 'R': {
      if (pending_.size() < 5 || pending_.size() < 5 + size_t{at(4)}) return false;
      const int row = at(2), col = at(3), n = at(4);
      if (row >= rows_ || col + n > cols_) return true;  // not this screen's
      const std::string before = RowText(row);
      cells_[row].replace(col, n, pending_, 5, n);
      const std::string after = RowText(row);
      if (after != before && (!after.empty() || row == live_)) Touch(row);
      return true;
    }
    case 'E':
      Close();
      ++ends_;
      marked_ = true;
      return true;
    case 'B':
      // The batch file clears the screen for each run: its lines are new
      // even where they repeat the last run's.
      Close();
      Reset(cols_, rows_);
      ++begins_;
      marked_ = true;
      return true;
    default: return true;  // not a message of this bridge: dropped
  }
}

// A teletype's rules, as the bridge program keeps its copy of the screen.
void LiveScreen::Teletype(unsigned char c) {
  switch (c) {
    case 7: return;
    case 8:
      if (col_ > 0) --col_;
      return;
    case 13: col_ = 0; return;
    case 10: NewLine(); return;
    default:
      Touch(row_);
      cells_[row_][col_] = static_cast<char>(c);
      if (++col_ == cols_) {
        col_ = 0;
        NewLine();
      }
  }
}

// The cursor's row is done; the next one, scrolling at the bottom.
void LiveScreen::NewLine() {
  if (live_ == row_) {
    Finish(row_);
    live_ = -1;
  }
  if (++row_ < rows_) return;
  row_ = rows_ - 1;
  if (live_ == 0) {
    Finish(0);
    live_ = -1;
  }
  cells_.erase(cells_.begin());
  cells_.emplace_back(cols_, ' ');
  shown_.erase(shown_.begin());
  shown_.emplace_back();
  if (live_ > 0) --live_;
}

void LiveScreen::Touch(int row) {
  if (live_ == row) return;
  if (live_ >= 0) Finish(live_);
  live_ = row;
}

// A row's text becomes a line, unless it is blank or what the row last gave.
void LiveScreen::Finish(int row) {
  std::string text = RowText(row);
  if (text.empty() || text == shown_[row]) return;
  shown_[row] = text;
  finished_.push_back(std::move(text));
}

void LiveScreen::Close() {
  if (live_ >= 0) Finish(live_);
  live_ = -1;
}

std::vector<std::string> LiveScreen::TakeFinished() { return std::exchange(finished_, {}); }

std::string LiveScreen::Live() const { return live_ >= 0 ? RowText(live_) : ""; }

// A cell's byte as the screen shows it (a NUL as a blank); the console
// writes the glyphs of control codes, never the codes.
std::string LiveScreen::RowText(int row) const {
  std::string line = cells_[row];
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// A line counts with the CR LF that DOS ends it with, as in the output file.
constexpr std::size_t kLineEnd = 2;

void KeptLines::Add(std::string line) {
  size_ += line.size() + kLineEnd;
  lines_.push_back(std::move(line));
  while (size_ > bound_ && lines_.size() > 1) {
    const std::size_t first = lines_.front().size() + kLineEnd;
    size_ -= first;
    left_out_ += static_cast<long long>(first);
    lines_.pop_front();
  }
}

// ---------------------------------------------------------------- the line

BridgeLine::BridgeLine() {
  token_ = RandomToken(failure_);
  if (!failure_.empty()) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  listener_ = dos::SysSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  if (listener_ < 0 ||
      dos::SysBind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      dos::SysListen(listener_, static_cast<int>(kCandidates)) != 0 ||
      dos::SysGetsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    failure_ = std::string("no socket for it (") + std::strerror(errno) + ")";
    CloseFd(listener_);
    return;
  }
  port_ = ntohs(address.sin_port);
}

BridgeLine::~BridgeLine() {
  CloseFd(listener_);
  for (Candidate& c : candidates_) CloseFd(c.fd);
  CloseFd(peer_);
}

std::string BridgeLine::SerialSetting() const {
  return "nullmodem server:127.0.0.1 port:" + std::to_string(port_) + " transparent:1";
}

bool BridgeLine::Wait(int ms, int keys) {
  std::vector<pollfd> fds;
  if (keys >= 0) fds.push_back({keys, POLLIN, 0});
  if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
  for (const Candidate& c : candidates_) fds.push_back({c.fd, POLLIN, 0});
  if (peer_ >= 0) fds.push_back({peer_, POLLIN, 0});
  if (dos::SysPoll(fds.data(), fds.size(), ms) <= 0) return false;  // a signal: the caller looks
  bool key = false;
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    if (p.fd == keys) {
      key = true;
    } else if (p.fd == listener_) {
      Accept();
    } else if (p.fd == peer_) {
      Read();
    } else {
      for (size_t i = 0; i < candidates_.size(); ++i) {
        if (candidates_[i].fd == p.fd) Prove(i);
      }
    }
  }
  return key;
}

void BridgeLine::Accept() {
  const int fd = dos::SysAccept(listener_);
  if (fd < 0) return;
  if (candidates_.size() == kCandidates) {
    CloseFd(candidates_.front().fd);
    candidates_.erase(candidates_.begin());
  }
  candidates_.push_back({fd, ""});
}

// A connection is the emulator's once it has sent the token; anything else
// closes it.
void BridgeLine::Prove(size_t i) {
  Candidate& c = candidates_[i];
  char buf[64];
  const ssize_t n = dos::SysRead(c.fd, buf, sizeof buf);
  if (n > 0) c.got.append(buf, static_cast<size_t>(n));
  const size_t common = std::min(c.got.size(), token_.size());
  const bool fits = c.got.compare(0, common, token_, 0, common) == 0;
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0 || !fits) {
    CloseFd(c.fd);
    candidates_.erase(candidates_.begin() + static_cast<long>(i));
    return;
  }
  if (c.got.size() < token_.size()) return;
  peer_ = c.fd;
  proved_ = true;
  received_ += c.got.substr(token_.size());
  candidates_.erase(candidates_.begin() + static_cast<long>(i));
  for (Candidate& other : candidates_) CloseFd(other.fd);
  candidates_.clear();
  CloseFd(listener_);  // no one else from now on
  (void)Send(std::string_view(&kAnswer, 1));
}

void BridgeLine::Read() {
  char buf[4096];
  const ssize_t n = dos::SysRead(peer_, buf, sizeof buf);
  if (n > 0) {
    received_.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EAGAIN) {
    CloseFd(peer_);
  }
}

std::string BridgeLine::TakeReceived() { return std::exchange(received_, {}); }

bool BridgeLine::Send(std::string_view bytes) {
  return peer_ >= 0 && dos::WriteWhole(peer_, bytes) == dos::kOk;
}

// ---------------------------------------------------------------- the run

LiveRun::LiveRun(BridgeLine& line, dos::Console& con, bool terminal, bool keys, std::string name,
                 std::vector<std::string> headings)
    : line_(line),
      con_(con),
      terminal_(terminal),
      keys_(keys),
      name_(std::move(name)),
      headings_(std::move(headings)),
      kept_(headings_.size(), KeptLines(kKeptOutput)) {}

bool LiveRun::Step(int ms) {
  const bool key_ready = line_.Wait(ms, keys_ ? STDIN_FILENO : -1);
  bool typed = false;
  if (key_ready) {
    char keys[64];
    const ssize_t n = dos::SysRead(STDIN_FILENO, keys, sizeof keys);
    for (ssize_t i = 0; i < n; ++i) {
      const auto k = static_cast<unsigned char>(keys[i]);
      if (k == kCtrlC) interrupted_ = true;
      // 00h is the line's answer, never a key.
      if (k != kCtrlC && k != 0) unsent_ += keys[i];
    }
    typed = n > 0;
  }
  // Keys typed before the bridge program is there wait for it.
  if (!unsent_.empty() && line_.connected() && line_.Send(unsent_)) unsent_.clear();
  const std::string bytes = line_.TakeReceived();
  received_ += static_cast<long long>(bytes.size());
  // Each run's lines are its own: the stream is taken up to each mark.
  for (std::string_view rest = bytes; !rest.empty();) {
    const int begins = screen_.begins(), ends = screen_.ends();
    rest.remove_prefix(screen_.Take(rest));
    Show(screen_.TakeFinished(), static_cast<std::size_t>(ends));
    for (; answered_ < screen_.ends(); ++answered_) {
      (void)line_.Send(std::string_view(&kAnswer, 1));
    }
    const auto run = static_cast<std::size_t>(screen_.begins());
    if (terminal_ && screen_.begins() != begins && run < headings_.size()) {
      (void)con_.Write(dos::Line(headings_[run]), true);
    }
  }
  if (terminal_) {
    const std::string live = screen_.Live();
    if (live != drawn_) Draw(live);
  }
  return typed;
}

std::vector<std::vector<std::string>> LiveRun::End() {
  screen_.Close();
  Show(screen_.TakeFinished(), static_cast<std::size_t>(screen_.ends()));
  std::vector<std::vector<std::string>> runs(headings_.size());
  if (terminal_) return runs;
  for (std::size_t n = 0; n < runs.size(); ++n) {
    if (kept_[n].left_out() > 0) runs[n].push_back(LeftOutLine(kept_[n].left_out(), name_));
    runs[n].insert(runs[n].end(), kept_[n].lines().begin(), kept_[n].lines().end());
  }
  return runs;
}

// On a terminal the lines go out at once, over the line being written;
// otherwise they are kept for the end, with run `run`'s (from 0; a stream
// past the last run's end counts as the last). A console that fails is told at the
// first write after the run, once the emulator's directory is gone.
void LiveRun::Show(const std::vector<std::string>& lines, std::size_t run) {
  for (const std::string& line : lines) {
    if (!terminal_) {
      if (!kept_.empty()) kept_[std::min(run, kept_.size() - 1)].Add(line);
      continue;
    }
    Draw(line);
    (void)con_.Write(dos::Line(), true);
    drawn_.clear();
  }
}

void LiveRun::Draw(const std::string& text) {
  const dos::Line line = dos::Line().Screen(text);
  (void)(drawn_.empty() ? con_.Write(line, false) : con_.Redraw(line));
  drawn_ = text;
}

std::string LeftOutLine(long long bytes, const std::string& name) {
  return "(" + std::to_string(bytes) + " bytes of " + name + "'s output left out)";
}

}  // namespace host
