// The live console of a DOS program under the emulator: the bridge program
// (BRIDGE.COM, host/bridge.asm) streams its console over the emulator's
// serial line, which connects to a socket of the run's own; what it shows
// becomes the operator's lines, and the operator's keys go back.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace dos {
class Console;
}

namespace host {

constexpr const char* kBridgeProgram = "BRIDGE.COM";  // beside the screen program

// The program's screen as the bridge's stream tells it, and the lines the
// operator is shown of it: a row becomes the line being written when it
// changes, and is done when another row takes its place, when the teletype
// leaves it (a line feed, a wrap), or at the end. Lines are code page 437
// cells (a control code is its glyph's cell), without trailing blanks.
class LiveScreen {
 public:
  LiveScreen();
  // Bytes of the stream, as they came: a message may be cut anywhere. Takes
  // them up to the first mark of a run's begin or end; gives how many.
  std::size_t Take(std::string_view bytes);
  // The lines done since the last call, in order.
  std::vector<std::string> TakeFinished();
  // The line being written; empty when none.
  std::string Live() const;
  // The line being written is done.
  void Close();
  // How many ends of a run the stream has marked; each wants an answer.
  int ends() const { return ends_; }
  // How many begins of a run after the first the stream has marked.
  int begins() const { return begins_; }

 private:
  void Teletype(unsigned char c);
  bool Message();  // false while the message in pending_ is incomplete
  void Touch(int row);
  void Finish(int row);
  void NewLine();
  void Reset(int cols, int rows);
  std::string RowText(int row) const;

  int cols_ = 0, rows_ = 0;
  std::vector<std::string> cells_;
  std::vector<std::string> shown_;  // what each row last gave as a line
  int row_ = 0, col_ = 0;
  int live_ = -1;
  int ends_ = 0, begins_ = 0;
  bool marked_ = false;  // the message just taken marks a run
  std::string pending_;  // a message begun
  std::vector<std::string> finished_;
};

// The end of a long output, as is kept of the output file: whole lines
// within the bound, and the bytes of those left out before them.
class KeptLines {
 public:
  explicit KeptLines(std::size_t bound) : bound_(bound) {}
  void Add(std::string line);
  const std::deque<std::string>& lines() const { return lines_; }
  long long left_out() const { return left_out_; }

 private:
  std::size_t bound_;
  std::size_t size_ = 0;
  long long left_out_ = 0;
  std::deque<std::string> lines_;
};

// The socket that the emulator's serial line connects to: bound to
// 127.0.0.1 on a port of the kernel's choice, taken by the first connection
// that sends the run's random token (which only the run's own directory
// holds), closed to any other from then on.
class BridgeLine {
 public:
  BridgeLine();
  ~BridgeLine();
  BridgeLine(const BridgeLine&) = delete;
  BridgeLine& operator=(const BridgeLine&) = delete;

  // Why the line could not be made; empty when it listens.
  const std::string& failure() const { return failure_; }
  const std::string& token() const { return token_; }
  // The emulator's serial port setting for it.
  std::string SerialSetting() const;
  bool connected() const { return peer_ >= 0; }
  // Whether the emulator sent the token (it may have gone since).
  bool proved() const { return proved_; }

  // Waits up to `ms` for the line and for `keys` (a descriptor; -1: none),
  // taking what the line brings. Gives whether `keys` can be read.
  bool Wait(int ms, int keys);
  // The stream's bytes come since the last call.
  std::string TakeReceived();
  // Sends to the bridge program (keys, answers); false when it is gone.
  bool Send(std::string_view bytes);

 private:
  void Accept();
  void Prove(std::size_t candidate);
  void Read();

  std::string failure_;
  std::string token_;
  int listener_ = -1;
  int port_ = 0;
  struct Candidate {
    int fd;
    std::string got;
  };
  std::vector<Candidate> candidates_;
  int peer_ = -1;
  bool proved_ = false;
  std::string received_;
};

// A DOS program's runs as the operator sees them through the bridge: on a
// terminal their lines as they change (the line being written redrawn in
// place), each run after the first under its heading from its begin on;
// otherwise each run's lines kept and shown at the end. The keys of a
// terminal are passed on, none from a pipe or a file.
class LiveRun {
 public:
  LiveRun(BridgeLine& line, dos::Console& con, bool terminal, bool keys, std::string name,
          std::vector<std::string> headings);
  bool keys() const { return keys_; }
  // Waits up to `ms` for the program and the operator, showing what came.
  // Gives whether the operator typed a key.
  bool Step(int ms);
  // Ctrl-C was typed: the run is to end as at SIGINT.
  bool interrupted() const { return interrupted_; }
  // The bytes the program's console sent, in all its runs.
  long long received() const { return received_; }
  // After the program: the last line is done; gives what is to be shown
  // now of each run (from a pipe: the lines kept, after the line for those
  // left out; on a terminal: none).
  std::vector<std::vector<std::string>> End();

 private:
  void Show(const std::vector<std::string>& lines, std::size_t run);
  void Draw(const std::string& bytes);

  BridgeLine& line_;
  dos::Console& con_;
  bool terminal_, keys_;
  std::string name_;
  std::vector<std::string> headings_;  // one for each run
  LiveScreen screen_;
  std::vector<KeptLines> kept_;  // one for each run
  int answered_ = 0;
  std::string drawn_;   // the line being written as the terminal shows it
  std::string unsent_;  // keys typed before the bridge program took the line
  bool interrupted_ = false;
  long long received_ = 0;
};

// The line that stands for the start of a long output that was left out.
std::string LeftOutLine(long long bytes, const std::string& name);

}  // namespace host
