/*
 * Turns one message into the next model and the commands that follow from it. A key goes through
 * key to the handler of the current mode, which changes the model and may queue a request. The
 * request runs later on its own copies of what it needs and answers with a message, which Update
 * folds back in. busy links the two halves: handlers set it when they queue an action, the answer
 * clears it, and tabKey and expireMsg hold back meanwhile. Ticks keep status and lists fresh, so a
 * row index may mean another row after a refresh.
 */
#include "tui/model.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/text.h"
#include "client/client.h"
#include "config/config.h"
#include "view/view.h"

namespace vc::tui {

namespace {

// The function runs after Update has returned, so it must own what it uses: the callers capture
// the API pointer and strings by value, not references into the model.
Cmd request(std::function<Msg()> fn) {
  return Cmd{Cmd::Request, std::move(fn)};
}

// Local devices are asked for only when the status says this node can share. If that second read
// fails the list is empty, but the refresh still counts as good.
Cmd refresh(const std::shared_ptr<API>& api) {
  return request([api] {
    RefreshMsg r;
    auto st = api->Status();
    if (!st) {
      r.err = st.error();
      return Msg(r);
    }
    r.status = std::move(st).value();
    if (r.status.CanShare) {
      if (auto l = api->Local()) r.local = std::move(l).value();
    }
    return Msg(r);
  });
}

// Carries no function to run, so the loop has to look at kind first. One tick is answered by one
// new tick in Update, which keeps a single timer going.
Cmd tick() {
  return Cmd{Cmd::Tick, nullptr};
}

// The peer and the reload flag travel back in the answer, because by then the user may have left
// the list or unpaired the peer, and Update has to tell these cases apart.
Cmd loadRemote(const std::shared_ptr<API>& api, const std::string& peer, bool reload = false) {
  return request([api, peer, reload] {
    RemoteMsg r;
    r.peer = peer;
    r.reload = reload;
    auto d = api->Remote(peer);
    if (d)
      r.devs = std::move(d).value();
    else
      r.err = d.error();
    return Msg(r);
  });
}

Cmd askCode(const std::shared_ptr<API>& api) {
  return request([api] {
    CodeMsg r;
    auto c = api->PairCode();
    if (c)
      r.code = std::move(c).value();
    else
      r.err = c.error();
    return Msg(r);
  });
}

// The text is written in advance as if op had succeeded; Update shows it only when the error op
// returns is empty.
Cmd action(std::string text, std::function<Error()> op) {
  return request([text = std::move(text), op = std::move(op)] { return Msg(DoneMsg{text, op()}); });
}

// Builds its own DoneMsg instead of using action, since the success text needs the peer's name,
// which is known only from the answer.
Cmd pair(const std::shared_ptr<API>& api, std::string addr, std::string code, bool reverse) {
  return request([api, addr = std::move(addr), code = std::move(code), reverse] {
    DoneMsg d;
    auto name = api->Pair(addr, code, reverse);
    if (!name) {
      d.err = name.error();
      return Msg(d);
    }
    d.text = "paired with " + name.value();
    if (reverse)
      d.text += "; reverse connect on: " + name.value() + " can use this machine's shared devices";
    return Msg(d);
  });
}

// Stamps the time for expireMsg and drops the unreachable mark, so a new message does not inherit
// the mark of the one it replaces.
void setMsg(Model& m, std::string text, bool isErr) {
  m.msg = std::move(text);
  m.msgErr = isErr;
  m.msgAt = m.now();
  m.msgUnreachable = false;
}

// The mark is set after setMsg, which clears it; in the other order a refresh would not remove the
// message.
void setErr(Model& m, std::string text, const Error& err) {
  setMsg(m, std::move(text), true);
  m.msgUnreachable = err.is(client::ErrNoDaemon);
}

// A message under way (busy) stays until its answer replaces it.
void expireMsg(Model& m) {
  if (!m.msg.empty() && !m.busy && m.now() - m.msgAt >= kMessageFor) setMsg(m, "", false);
}

// Compares both strings exactly, as they are the attachment's own texts copied by askDetach.
bool stillAttached(const Model& m, const std::string& peer, const std::string& device) {
  const auto& as = m.status.Attachments;
  return std::any_of(as.begin(), as.end(),
                     [&](const auto& a) { return a.Peer == peer && a.Device == device; });
}

// Opens the detach dialog for a.
void askDetach(Model& m, const api::AttachmentStatus& a) {
  // Copies the strings instead of keeping the reference: a refresh replaces status.Attachments
  // while the dialog is open.
  m.mode = Mode::ConfirmDetach;
  m.detachPeer = a.Peer;
  m.detachDevice = a.Device;
  m.detachName = view::AttachmentName(a);
}

// For an empty tab rows - 1 is -1 and the outer max gives 0. A cursor of 0 therefore does not
// prove there is a row, and tabKey checks rows before it indexes.
void clampCursors(Model& m) {
  for (int t = 0; t < kTabs; ++t) m.cursor[t] = std::max(0, std::min(m.cursor[t], rows(m, t) - 1));
}

// Focus 0 and 1 are the text fields, 2 is the reverse box, which has no TextInput. Adding 3 keeps
// the remainder positive: up from 0 gives (-1 + 3) % 3 = 2.
void moveFocus(Model& m, int to) {
  if (m.focus < 2) m.inputs[m.focus].focus(false);
  m.focus = (to + 3) % 3;
  if (m.focus < 2) m.inputs[m.focus].focus(true);
}

// The runes test separates the named key "up" from the typed text "up", which belongs in the
// field.
void pairFormKey(Step& s, const KeyMsg& k) {
  Model& m = s.model;
  if (!k.runes && (k.key == "down" || k.key == "tab")) {
    moveFocus(m, m.focus + 1);
  } else if (!k.runes && (k.key == "up" || k.key == "shift+tab")) {
    moveFocus(m, m.focus - 1);
  } else if (!k.runes && k.key == "esc") {
    m.mode = Mode::Normal;
  } else if (!k.runes && k.key == "enter") {
    // Enter in the address only moves on; in the code field or on the box it submits the form.
    if (m.focus == 0) {
      moveFocus(m, 1);
      return;
    }
    // Spaces around a pasted value are cut before the check, so a field of nothing but spaces
    // counts as empty and the form stays open.
    std::string addr = trimSpace(m.inputs[0].value()), code = trimSpace(m.inputs[1].value());
    if (addr.empty() || code.empty()) {
      setMsg(m, "enter both the address and the code", true);
      return;
    }
    m.mode = Mode::Normal;
    // busy also stops expireMsg from removing the "pairing with" line before the DoneMsg arrives.
    m.busy = true;
    setMsg(m, "pairing with " + addr + "...", false);
    s.cmds.push_back(pair(m.api, addr, code, m.reverse));
  } else if (m.focus == 2) {
    if (k.runes && (k.key == " " || k.key == "x")) m.reverse = !m.reverse;
  } else if (k.runes) {
    m.inputs[m.focus].insert(k.key);
  } else {
    m.inputs[m.focus].key(k.key);
  }
}

bool stillPaired(const Model& m, const std::string& name) {
  const auto& ps = m.status.Peers;
  return !name.empty() &&
         std::any_of(ps.begin(), ps.end(), [&](const auto& p) { return p.name == name; });
}

// Any key but y or Y cancels. The stored name is taken out at once, so no later dialog can find an
// old one.
void confirmKey(Step& s, const KeyMsg& k) {
  Model& m = s.model;
  m.mode = Mode::Normal;
  std::string name = std::exchange(m.unpairPeer, "");
  // Unpaired elsewhere while the dialog was open: there is nobody to unpair
  // and the dialog counts as cancelled.
  if (k.runes && (k.key == "y" || k.key == "Y") && stillPaired(m, name)) {
    m.busy = true;
    // Dropping the list before the request runs also means the DoneMsg finds remPeer empty and
    // asks for no reload, even when the unpair fails.
    if (name == m.remPeer) {
      m.remote.clear();
      m.remPeer.clear();
      m.remSel = false;
    }
    auto api = m.api;
    s.cmds.push_back(action("unpaired " + name, [api, name] { return api->Unpair(name); }));
    return;
  }
  setMsg(m, "unpair cancelled", false);
}

// Works like confirmKey, but needs peer and device together, since the same device text may occur
// under two peers.
void confirmDetachKey(Step& s, const KeyMsg& k) {
  Model& m = s.model;
  m.mode = Mode::Normal;
  std::string peer = std::exchange(m.detachPeer, ""), dev = std::exchange(m.detachDevice, "");
  m.detachName.clear();
  // Detached elsewhere meanwhile: nothing left to do.
  if (k.runes && (k.key == "y" || k.key == "Y") && stillAttached(m, peer, dev)) {
    m.busy = true;
    auto api = m.api;
    s.cmds.push_back(
        action("detached " + dev, [api, peer, dev] { return api->Detach(peer, dev); }));
    return;
  }
  setMsg(m, "detach cancelled", false);
}

void confirmOpenKey(Step& s, const KeyMsg& k) {
  Model& m = s.model;
  m.mode = Mode::Normal;
  if (k.runes && (k.key == "y" || k.key == "Y")) {
    m.busy = true;
    auto api = m.api;
    s.cmds.push_back(
        action("any machine can connect now (unpaired ones are refused after connecting)",
               [api] { return api->SetPairedOnly(false); }));
    return;
  }
  setMsg(m, "still paired machines only", false);
}

// Handles the keys whose meaning depends on the tab: 0 toggles paired-only, 1 shares, 2 handles
// peers or, with remSel, one peer's devices, 3 handles attachments. Keys that match nothing are
// ignored.
void tabKey(Step& s, const std::string& k) {
  Model& m = s.model;
  // One action at a time: a second key press before the answer would act on rows the first may be
  // about to change.
  if (m.busy) return;
  auto api = m.api;
  if (m.tab == 0) {
    if (k == "o") {
      // Opening the node is asked first; closing it is not.
      if (m.status.PairedOnly) {
        m.mode = Mode::ConfirmOpen;
        return;
      }
      m.busy = true;
      s.cmds.push_back(
          action("only paired machines can connect now (new ones while a pairing code is shown)",
                 [api] { return api->SetPairedOnly(true); }));
    }
  } else if (m.tab == 1) {
    if ((k == "enter" || k == " " || k == "s") && rows(m, 1) > 0) {
      const auto& d = m.local[m.cursor[1]];
      // d refers into m.local, which a refresh can replace before the command runs, so the bus id
      // is copied for the lambda.
      std::string busid = d.Dev.BusID;
      m.busy = true;
      if (d.Shared)
        s.cmds.push_back(action("stopped sharing " + visible(d.Dev.Key),
                                [api, busid] { return api->Unshare(busid); }));
      else
        s.cmds.push_back(action("shared " + visible(d.Dev.Key), [api, busid] {
          // Share returns a result with a value, while action wants a plain error; the value is
          // not used.
          auto r = api->Share(busid, {});
          return r ? Error() : r.error();
        }));
    }
  } else if (m.tab == 2 && m.remSel) {
    if (m.remote.empty()) return;
    const auto& d = m.remote[m.remCur];
    // held is tested before usedByThisNode because it names the attachment, which the message and
    // the detach dialog need.
    const api::AttachmentStatus* held = heldHere(m, d);
    if ((k == "d" || k == "delete") && held) {
      askDetach(m, *held);
    } else if ((k == "a" || k == "enter") && held) {
      // Never a second attachment of a device this node holds.
      setMsg(m, "already attached here as " + visible(held->Device) + ": d detaches it", false);
    } else if ((k == "a" || k == "enter") && usedByThisNode(m, d)) {
      setMsg(m, "this machine already uses that device", false);
    } else if (k == "a" || k == "enter") {
      if (d.Present) {
        // A board's serial device has no key: its bus id names it.
        std::string peer = m.remPeer, key = d.Key.empty() ? d.BusID : d.Key;
        m.busy = true;
        s.cmds.push_back(
            action("attaching " + visible(key) + " from " + peer + " (see Attachments)",
                   [api, peer, key] { return api->Attach(peer, key); }));
      } else {
        setMsg(m, "that device is not plugged in on " + m.remPeer, true);
      }
    }
  } else if (m.tab == 2) {
    if (rows(m, 2) == 0) return;
    const auto& p = m.status.Peers[m.cursor[2]];
    std::string name = p.name;
    if (k == "u" || k == "delete") {
      m.mode = Mode::ConfirmUnpair;
      m.unpairPeer = name;
    } else if (k == "v") {
      if (p.addr.empty()) {
        setMsg(m,
               "reverse connect is set on the machine that has the devices: " + name +
                   " connects here, not the other way",
               true);
      } else if (p.reverse) {
        m.busy = true;
        s.cmds.push_back(action("reverse connect to " + name + " off",
                                [api, name] { return api->SetReverse(name, false); }));
      } else {
        m.busy = true;
        s.cmds.push_back(
            action("reverse connect to " + name + " on: it can use this machine's shared devices",
                   [api, name] { return api->SetReverse(name, true); }));
      }
    } else if (k == "enter" || k == "o") {
      // Listing needs a way to the peer: an address to call, or an incoming link that connectsIn
      // reports.
      if (!p.addr.empty() || connectsIn(m, name)) {
        m.busy = true;
        setMsg(m, "asking " + name + "...", false);
        s.cmds.push_back(loadRemote(api, name));
      } else {
        setMsg(m,
               name +
                   " paired with this machine and has no address here; to use its devices, turn "
                   "on reverse connect on " +
                   name,
               true);
      }
    }
  } else if (m.tab == 3) {
    if (rows(m, 3) == 0) return;
    const auto& a = m.status.Attachments[m.cursor[3]];
    if (k == "d" || k == "delete") {
      askDetach(m, a);
    } else if (k == "t") {
      if (a.State == "attached") {
        setMsg(m, view::AttachmentName(a) + " is attached; nothing to retry", false);
        return;
      }
      std::string peer = a.Peer, dev = a.Device;
      m.busy = true;
      s.cmds.push_back(action("trying " + view::AttachmentName(a) + " again now",
                              [api, peer, dev] { return api->Retry(peer, dev); }));
    }
  }
}

// Handles what works on every tab and passes other keys to tabKey. Navigation here does not look
// at busy, so the user can move about while a request runs.
void normalKey(Step& s, const std::string& k) {
  Model& m = s.model;
  // "3" gives tab 2. A digit also leaves the remote device list, while the arrow and tab keys do
  // nothing as long as that list has the focus.
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '4') {
    m.tab = k[0] - '1';
    m.remSel = false;
  } else if (k == "right" || k == "l" || k == "tab") {
    if (!m.remSel) m.tab = (m.tab + 1) % kTabs;
  } else if (k == "left" || k == "h" || k == "shift+tab") {
    // Adding kTabs - 1 steps back without a negative remainder: from tab 0, (0 + 3) % 4 = 3.
    if (!m.remSel) m.tab = (m.tab + kTabs - 1) % kTabs;
  } else if (k == "down" || k == "j" || k == "up" || k == "k") {
    int d = (k == "down" || k == "j") ? 1 : -1;
    if (m.remSel) {
      // The size is cast before 1 is taken off, as an unsigned 0 - 1 would wrap; an empty list
      // gives -1 and then 0.
      m.remCur = std::max(0, std::min(m.remCur + d, static_cast<int>(m.remote.size()) - 1));
    } else {
      int& c = m.cursor[m.tab];
      c = std::max(0, std::min(c + d, rows(m, m.tab) - 1));
    }
  } else if (k == "esc") {
    m.remSel = false;
  } else if (k == "?") {
    m.mode = Mode::Help;
  } else if (k == "c") {
    m.busy = true;
    s.cmds.push_back(askCode(m.api));
  } else if (k == "p") {
    m.mode = Mode::PairForm;
    m.focus = 0;
    m.reverse = false;
    // The fields are emptied on opening, not on closing, so esc leaves the text in place until the
    // next "p".
    for (auto& in : m.inputs) {
      in.reset();
      in.focus(false);
    }
    m.inputs[0].focus(true);
  } else if (k == "q") {
    s.quit = true;
  } else if (k == "r") {
    setMsg(m, "refreshed", false);
    s.cmds.push_back(refresh(m.api));
  } else {
    tabKey(s, k);
  }
}

// ctrl+c is tested before the mode, so it quits from dialogs and the pair form too. The code and
// help screens use up the key that closes them.
void key(Step& s, const KeyMsg& k) {
  Model& m = s.model;
  if (!k.runes && k.key == "ctrl+c") {
    s.quit = true;
    return;
  }
  switch (m.mode) {
    case Mode::PairForm:
      pairFormKey(s, k);
      return;
    case Mode::ConfirmUnpair:
      confirmKey(s, k);
      return;
    case Mode::ConfirmDetach:
      confirmDetachKey(s, k);
      return;
    case Mode::ConfirmOpen:
      confirmOpenKey(s, k);
      return;
    case Mode::Code:
    case Mode::Help:
      m.mode = Mode::Normal;
      return;
    case Mode::Normal:
      normalKey(s, k.key);
      return;
  }
}

}  // namespace

Model New(std::shared_ptr<API> api, SteadyNow now) {
  Model m;
  m.api = std::move(api);
  // A caller can pass its own clock, which lets message expiry be driven without waiting.
  m.now = now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); });
  m.inputs[0] = TextInput("host or host:port", kAddrLimit);
  m.inputs[1] = TextInput("XXXX-XXXX-XXXX", kCodeLimit);
  return m;
}

std::vector<Cmd> Init(const Model& m) {
  return {refresh(m.api), tick()};
}

// Takes the model by value and works on the copy inside Step; a caller that no longer needs its
// model can move it in. The commands are returned, not run.
Step Update(Model m, const Msg& msg) {
  Step s{std::move(m), {}, false};
  Model& mo = s.model;
  if (auto* z = std::get_if<SizeMsg>(&msg)) {
    mo.width = z->width;
    mo.height = z->height;
  } else if (std::holds_alternative<TickMsg>(msg)) {
    expireMsg(mo);
    s.cmds = {refresh(mo.api), tick()};
  } else if (auto* r = std::get_if<RefreshMsg>(&msg)) {
    // err follows the latest status read: a good one clears it, a failed one leaves status, local
    // and the cursors as they were.
    mo.err = r->err;
    if (!r->err) {
      mo.status = r->status;
      mo.local = r->local;
      sortRows(mo);
      if (mo.msgUnreachable) setMsg(mo, "", false);
      // A peer unpaired elsewhere (the command line, the web page) takes
      // its device list along, as an unpair from here does.
      const auto& ps = mo.status.Peers;
      if (!mo.remPeer.empty() && std::none_of(ps.begin(), ps.end(), [&](const auto& p) {
            return config::EqualFold(p.name, mo.remPeer);
          })) {
        mo.remote.clear();
        mo.remPeer.clear();
        mo.remSel = false;
      }
      // Comes after the lists are replaced, since the new ones may be shorter than a cursor's old
      // position.
      clampCursors(mo);
    }
  } else if (auto* r = std::get_if<RemoteMsg>(&msg); r && r->reload) {
    // A failed reload keeps the last list; the list of a peer unpaired
    // meanwhile is not brought back.
    if (!r->err && r->peer == mo.remPeer) {
      mo.remote = r->devs;
      sortRemote(mo.remote);
      mo.remCur = std::max(0, std::min(mo.remCur, static_cast<int>(mo.remote.size()) - 1));
    }
  } else if (auto* r = std::get_if<RemoteMsg>(&msg)) {
    mo.busy = false;
    if (r->err) {
      setErr(mo, "could not list " + r->peer + ": " + r->err.text(), r->err);
    } else {
      mo.remPeer = r->peer;
      mo.remote = r->devs;
      sortRemote(mo.remote);
      mo.remSel = true;
      // A listing the user asked for takes the focus and starts at the top; the reload branch
      // above only keeps the old position within bounds.
      mo.remCur = 0;
      if (r->devs.empty()) {
        setMsg(mo, r->peer + " shares nothing with this machine", false);
      } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%zu", r->devs.size());
        setMsg(mo,
               std::string(buf) + " device(s) shared by " + r->peer + ": a attaches, esc goes back",
               false);
      }
    }
  } else if (auto* c = std::get_if<CodeMsg>(&msg)) {
    mo.busy = false;
    if (c->err) {
      setErr(mo, c->err.text(), c->err);
      mo.mode = Mode::Normal;
    } else {
      mo.code = c->code;
      mo.mode = Mode::Code;
    }
  } else if (auto* d = std::get_if<DoneMsg>(&msg)) {
    mo.busy = false;
    if (d->err)
      setErr(mo, d->err.text(), d->err);
    else
      setMsg(mo, d->text, false);
    // Refreshes after a failure as well, since the cause may be a state that changed on the node.
    s.cmds.push_back(refresh(mo.api));
    // The reload is skipped on other tabs, where the device list is not in view.
    if (!mo.remPeer.empty() && mo.tab == 2) s.cmds.push_back(loadRemote(mo.api, mo.remPeer, true));
  } else if (auto* k = std::get_if<KeyMsg>(&msg)) {
    // "3j" becomes "3" and then "j". The pair form is left out because its text goes into the
    // field whole, and so are pastes.
    if (k->runes && !k->paste && mo.mode != Mode::PairForm && runeCount(k->key) > 1) {
      // Characters that arrived together are separate key presses.
      std::string_view rest = k->key;
      while (!rest.empty() && !s.quit) {
        size_t w = decodeRune(rest).width;
        // The inner call gets one character, so it does not split again. Going through Update lets
        // a character change the mode for the next: after "p", the rest is typed into the address.
        // The loop needs a width of at least 1 to end.
        Step one = Update(std::move(s.model), KeyMsg{std::string(rest.substr(0, w)), true, false});
        s.model = std::move(one.model);
        for (auto& c : one.cmds) s.cmds.push_back(std::move(c));
        s.quit = one.quit;
        rest.remove_prefix(w);
      }
    } else {
      key(s, *k);
    }
  }
  return s;
}

}  // namespace vc::tui
