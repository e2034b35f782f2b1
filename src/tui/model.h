// The terminal interface's state and how messages change it. Update is
// pure: it returns the next model and the commands to run in the
// background, each of which yields exactly one message.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "client/api.h"
#include "tui/api.h"
#include "tui/input.h"

namespace vc::tui {

enum class Mode {
  Normal = 0,
  PairForm = 1,
  ConfirmUnpair = 2,
  Code = 3,
  Help = 4,
  ConfirmDetach = 5,
  ConfirmOpen = 6,  // paired-only off
};

inline constexpr int kTabs = 4;
inline constexpr std::chrono::seconds kRefreshEvery{2};
inline constexpr size_t kAddrLimit = 255;
inline constexpr size_t kCodeLimit = 20;
// How long a message stays: long enough to read, short enough that it does
// not describe a state long gone. It goes at the first tick after.
inline constexpr std::chrono::seconds kMessageFor{5};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// A key press: a named key ("up", "ctrl+c", "enter"), or, when runes is
// set, the characters typed (several when they arrived together).
struct KeyMsg {
  std::string key;
  bool runes = false;
  bool paste = false;
};
struct SizeMsg {
  int width = 0, height = 0;
};
struct RefreshMsg {
  api::StatusReply status;
  std::vector<api::LocalDevice> local;
  Error err;
};
struct RemoteMsg {
  std::string peer;
  std::vector<wire::RemoteDevice> devs;
  Error err;
  // Read again after an action rather than asked for by the user: the
  // list is updated, but the action's message and the selection stay.
  bool reload = false;
};
struct CodeMsg {
  api::PairCode code;
  Error err;
};
struct DoneMsg {
  std::string text;
  Error err;
};
struct TickMsg {};

using Msg = std::variant<KeyMsg, SizeMsg, RefreshMsg, RemoteMsg, CodeMsg, DoneMsg, TickMsg>;

// Work for the loop: a request run in the background, or the timer.
struct Cmd {
  enum Kind { Request, Tick } kind = Request;
  std::function<Msg()> run;  // Request only
};

struct Model {
  std::shared_ptr<API> api;
  int tab = 0;
  std::array<int, kTabs> cursor{};
  int width = 0, height = 0;
  Mode mode = Mode::Normal;
  api::StatusReply status;
  std::vector<api::LocalDevice> local;
  std::vector<wire::RemoteDevice> remote;
  std::string remPeer;
  bool remSel = false;
  int remCur = 0;
  api::PairCode code;
  std::string msg;
  bool msgErr = false;
  Error err;
  std::array<TextInput, 2> inputs;
  int focus = 0;
  bool reverse = false;
  bool busy = false;
  // The peer the unpair dialog asks about, fixed when it opens: a refresh
  // may move another peer under the cursor meanwhile.
  std::string unpairPeer;
  // The attachment the detach dialog asks about: its peer, the device text it was
  // stored under and the name shown.
  std::string detachPeer, detachDevice, detachName;
  // When msg was set, by now; a message saying the node cannot be reached
  // goes at the first status read that succeeds.
  SteadyNow now;
  std::chrono::steady_clock::time_point msgAt{};
  bool msgUnreachable = false;
};

struct Step {
  Model model;
  std::vector<Cmd> cmds;
  bool quit = false;
};

// now is the clock of the message line (steady_clock::now when empty).
Model New(std::shared_ptr<API> api, SteadyNow now = {});
// The first refresh and the first timer.
std::vector<Cmd> Init(const Model& m);
Step Update(Model m, const Msg& msg);

// The lists in the order people count, so that node2 comes before node10.
void sortRows(Model& m);
void sortRemote(std::vector<wire::RemoteDevice>& devs);
// Rows of a tab, which bound its cursor.
int rows(const Model& m, int tab);
// The peer has an incoming reverse link with a connection waiting.
bool connectsIn(const Model& m, const std::string& peer);
// The attachment of this node that holds a device of the listed peer, or
// null. A spec that names the device only by vid:pid counts only when the
// peer says this node uses it (two alike devices may be plugged in there).
const api::AttachmentStatus* heldHere(const Model& m, const wire::RemoteDevice& d);
// The peer reports the device in use by this node.
bool usedByThisNode(const Model& m, const wire::RemoteDevice& d);

}  // namespace vc::tui
