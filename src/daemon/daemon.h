// The node object: everything a running node has, and its run loop.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "backend/backend.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/log.h"
#include "base/spawn.h"
#include "base/tls.h"
#include "client/api.h"
#include "config/config.h"
#include "daemon/events.h"
#include "daemon/gate.h"
#include "daemon/traffic.h"
#include "identity/identity.h"
#include "pairing/pairing.h"
#include "wire/wire.h"

namespace vc::daemon {

// The node sees the device backends only through their interfaces.
using backend::Attached;
using backend::ClientBackend;
using backend::HostBackend;
using backend::HostDevice;
using backend::ReleaseOnStop;

// "dev" until the program entry sets the release version.
extern std::string Version;

// The gate's refusal of a key in the handshake.
extern const Error ErrKeyNotPaired;  // "key not paired and no pairing code active"

inline constexpr int kPreAuthSlots = 32;
inline constexpr int kPreAuthPerIP = 8;
inline constexpr Duration kHelloTimeout = std::chrono::seconds(10);
inline constexpr int kDefaultPeerPort = 3241;
inline constexpr int kSessionSlots = 64;
// How long a peer may take to send its USB/IP request after "usbip".
inline constexpr Duration kUsbipRequestTimeout = std::chrono::seconds(30);
inline constexpr Duration kReconcileEvery = std::chrono::seconds(2);
// How long the node spends giving devices back at stop.
inline constexpr Duration kReleaseAtStop = std::chrono::seconds(10);
// How long dialing a peer without an address waits for it to offer a
// connection, looking every kStandbyPoll.
inline constexpr Duration kStandbyWait = std::chrono::seconds(10);
inline constexpr Duration kStandbyPoll = std::chrono::milliseconds(100);

// The wait after the failures-th consecutive failure (counted from 0) of an
// attachment or offer: 1, 2, 4, 8, 15, then 30 s; 30 s at once when the peer
// refused this node's key; each with a random part below a second.
Duration retryPause(size_t failures, const std::string& why);

// The address Pair dials: the given one, or its host at the peer port.
Result<std::string> pairAddress(const std::string& address);

class Daemon {
 public:
  // host and client may be null (this platform cannot share or attach);
  // they must outlive the node.
  Daemon(config::Store& store, identity::Identity id, Logger& log, HostBackend* host = nullptr,
         ClientBackend* client = nullptr);
  // Waits for every connection task that is still running.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Serves peers until ctx fires; returns once every connection task ended.
  Error Run(const Context& ctx);

  // The listener's host:port, empty before Run.
  std::string Addr() const;
  // The run token once Run has started, else one that never fires.
  Context baseCtx() const;
  Error SetPairedOnly(bool on);
  // Why sharing or attaching is unavailable now; empty when it works.
  std::string ShareMissing() const;
  std::string AttachMissing() const;

  // Pairing: show a code, whether one is shown, and pair with a node that
  // shows one (returns the name it is stored under here: as, or else the
  // name it gives).
  Result<pairing::Codes::Issued> IssuePairCode();
  std::pair<bool, TimePoint> PairingOpen() const;
  Result<std::string> Pair(const Context& ctx, const std::string& address, const std::string& code,
                           bool reverse, const std::string& as = "");

  // Share management: share a device (returns the identifier it is
  // recorded under) or stop sharing it.
  // notes, when given, gets what the user should know about a change that
  // worked: an allow list that grew, names in it that are not paired, the
  // peers that lose a device.
  Result<std::string> Share(const std::string& device, const std::vector<std::string>& allow,
                            std::vector<std::string>* notes = nullptr);
  Error Unshare(const std::string& device, std::vector<std::string>* notes = nullptr);

  // One reconcile pass of share management; lastErr maps a bus id to the
  // text of its last failed prepare, so a repeated failure is logged once.
  // Run's reconcile task calls it every 2 s.
  void reconcile(std::map<std::string, std::string>& lastErr);
  // Gives back every bound device when the share backend asks for that at
  // stop, within kReleaseAtStop.
  void releaseBound();

  // Live device sessions of peers.
  struct SessionInfo {
    std::string peer;
    std::string busid;
    std::chrono::system_clock::time_point started;
    api::Traffic live;
    std::string key, description;  // of the device, as listed when it started
  };
  std::vector<SessionInfo> Sessions() const;
  // The peer using busid now, empty when none.
  std::string SessionPeer(const std::string& busid) const;

  // The share backend's devices with their share and session marks.
  Result<std::vector<api::LocalDevice>> LocalDevices();
  // What a paired peer shares with this node.
  Result<std::vector<wire::RemoteDevice>> RemoteList(const Context& ctx, const std::string& peer);
  // Attachments: keep a device of a paired peer attached (listen is the
  // network serial port address for serial-mode devices; may be empty).
  Error AddAttachmentListen(const std::string& peer, const std::string& spec,
                            const std::string& listen);
  Error AddAttachment(const std::string& peer, const std::string& spec) {
    return AddAttachmentListen(peer, spec, "");
  }
  // What the user should hear about an attachment just added: the peer
  // shares nothing it names, or another attachment has its device. Asks
  // the peer within ctx (attach_names.cc).
  std::vector<std::string> AttachNotes(const Context& ctx, const std::string& peer,
                                       const std::string& spec);
  // The stored spec as it is, else the bus id or key of the device an
  // attachment holds or last named; notes, when given, say which was
  // dropped then.
  Error RemoveAttachment(const std::string& peer, const std::string& spec,
                         std::vector<std::string>* notes = nullptr);
  std::vector<api::AttachmentStatus> Attachments() const;
  // Ends the pause before an attachment's next attempt at once.
  Error Retry(const std::string& peer, const std::string& spec);
  // When this node last heard from each paired peer, and whether it
  // answers now.
  std::vector<api::PeerStatus> PeerStates() const;

  // Reverse links: keep connections waiting at a peer that this node can
  // reach but that cannot reach it.
  Error SetReverse(const std::string& name, bool on);
  std::vector<api::LinkStatus> Links() const;

  // A TLS connection to a paired peer, pinned to its key (dialled, or one
  // the peer left waiting here), with the peer's configuration record.
  struct Dialed {
    std::shared_ptr<TlsConn> conn;
    config::Peer peer;
  };
  Result<Dialed> dialPeer(const Context& ctx, const std::string& name);

  // Serial mode (serial.cc): a serial-mode device of peer offered on this
  // machine as a network serial port while ctx (the attempt's token) lives.
  Result<std::unique_ptr<Attached>> serialAttach(const Context& ctx, const std::string& peer,
                                                 const std::string& spec, const std::string& busid);
  // How serial attachments pick a port and when their watcher looks at the
  // peer's list (tests change both; before attaching).
  struct SerialSettings {
    int firstPort = 7000;
    int lastPort = 7099;
    // Blocks until the next watcher pass; false once ctx fired.
    std::function<bool(const Context& ctx)> watchTick;
  };
  void SetSerialSettings(SerialSettings s);

  // Forgets a peer with its attachments and allow-list entries.
  Error Unpair(const Context& ctx, const std::string& name);

  // Refused keys, connections dropped while blocked, groups blocked now.
  Refusals::Counts RefusalCounts() const;

  // The number of USB/IP session slots (tests; before Run).
  void SetSessionSlots(int n);

  // The clock of pairing codes, refusals and limited warnings (tests).
  void SetClock(const std::function<TimePoint()>& now);
  // How attachment loops wait between attempts (tests); returns true when
  // ctx fired first.
  void SetAttachWait(std::function<bool(const Context&, Duration)> wait);
  // Local address that outgoing peer connections bind to; empty for any.
  void SetDialSource(const std::string& ip);
  // Names of the share and attach backends for the start-up line (before
  // Run).
  void SetBackendNames(std::string share, std::string attach);

  config::Store& Store;
  const identity::Identity ID;
  Logger& Log;
  HostBackend* const Host;
  ClientBackend* const Client;
  // What changed in the node, for the control API's stream and the hook.
  Events Bus;

 private:
  using ReplyFn = std::function<Error(wire::Reply)>;

  wire::Gate gate(const std::string& ip);
  void serveConn(const Context& ctx, const std::shared_ptr<TlsConn>& conn, const std::string& ip);
  void handlePair(TlsConn& conn, const std::string& ip, const std::string& clientFP,
                  const std::string& remote, const wire::Hello& hello, const ReplyFn& reply);
  // Requests of paired peers; in reads what followed the Hello line.
  void serveOp(const Context& ctx, TlsConn& conn, Conn& in, const std::string& remote,
               const ReplyFn& reply, const std::function<void()>& releasePreAuth,
               const wire::Hello& hello, const config::Peer& peer);
  bool takePreAuth(const std::string& ip);
  void releasePreAuth(const std::string& ip);
  void stopAll();
  // Settings for dialling a peer with key fp; every dial shares one context.
  Result<wire::ClientSettings> clientTLS(const std::string& fp);

  // Peer operations and device sessions (sessions.cc).
  Result<std::vector<wire::RemoteDevice>> sharedFor(const config::Peer& peer);
  // Whether peer fp may import busid now; dev gets the device when it may.
  Result<bool> allowed(const std::string& fp, const std::string& busid,
                       wire::RemoteDevice* dev = nullptr);
  void serveUsbip(const Context& ctx, TlsConn& conn, Conn& in, const std::string& remote,
                  const config::Peer& peer);
  void serveDevlist(TlsConn& conn, const config::Peer& peer);
  // Ends this peer's earlier sessions on busid and waits (bounded) for them.
  void takeOver(const std::string& busid, const std::string& fp);
  // Ends sessions whose peer may no longer use their device.
  void enforceSessions();
  void cancelSessions(const std::string& busid);
  std::map<std::string, std::string> sessionHolders() const;
  bool inSession(const std::string& busid) const;
  bool takeSessionSlot();
  // A peer proved itself on a connection just now, or could not be reached.
  void heardFrom(const std::string& fp);
  void unreachable(const std::string& fp);
  // Per lowercase peer name: when its attachments last carried anything
  // from it, whether one is attached over a link that answers, and whether
  // one is attached over a link that does not.
  struct linkSeen {
    std::chrono::system_clock::time_point lastIn;
    bool live = false, stalled = false;
  };
  std::map<std::string, linkSeen> attachLinks() const;
  void releaseSessionSlot();

  // Serial mode (serial.cc).
  Result<ListenerPtr> serialListen(const std::string& peer, const std::string& spec);

  // Share management (shares.cc).
  void reconcileLoop(const Context& stop);
  // Attachment loops (attach.cc).
  struct attachLoop;
  struct attachResult;
  void syncAttachments();
  void runAttach(attachLoop& loop);
  Result<attachResult> attachFor(const Context& ctx, attachLoop& loop);
  // Takes busid for loop unless another loop of its peer holds it, or one
  // added earlier goes for it (judged by the peer's list when given); that
  // loop's device spec then.
  std::string claimBusID(attachLoop& loop, const std::string& busid,
                         const std::vector<wire::RemoteDevice>* list);
  std::string firstClaimLocked(const attachLoop& loop, const std::string& busid,
                               const std::vector<wire::RemoteDevice>* list) const;
  // claimBusID's answer for the attachment of peer with spec, taking nothing.
  std::string attachedBefore(const std::string& peer, const std::string& spec,
                             const std::string& busid,
                             const std::vector<wire::RemoteDevice>* list) const;
  // The bus id another attachment of peer last found the key spec's device at.
  std::string knownBusID(const std::string& peer, const std::string& spec) const;
  // Keeps the device an attachment resolved to, with the loop and in the
  // configuration, when it is not the one kept already.
  void rememberDevice(attachLoop& loop, const wire::RemoteDevice& d);
  bool attachWait(const Context& ctx, Duration d);
  // The pause after a failed attempt (retryPause); the long one after
  // "not paired" ends early when a pairing succeeds, since the user has
  // just done what the error asked. True when ctx is done.
  bool retryWait(const Context& ctx, size_t failures, const std::string& why);
  // Reverse links (reverse.cc).
  struct offerLoop;
  struct standbyRec;
  void syncOffers();
  void runOfferSlot(offerLoop& loop);
  Error offerOnce(offerLoop& loop);
  void serveReverse(const std::shared_ptr<TlsConn>& conn, const std::shared_ptr<Conn>& in,
                    const std::string& fp, const wire::Hello& hello);
  // Keeps an offered connection waiting; true when a taker now owns it.
  bool holdStandby(const Context& ctx, const std::shared_ptr<TlsConn>& conn,
                   const std::string& remote, const ReplyFn& reply, const std::string& peer,
                   const std::string& fp);
  std::shared_ptr<TlsConn> takeStandby(const std::string& fp);
  struct standbyWatch;
  void watchStandby(standbyWatch& w);
  // Why this node turns away fp's offers now; empty when it does not.
  std::string standbyRefusal(const std::string& fp) const;
  void dropStandby(const std::string& fp);
  void stopOffers();

  pairing::Codes codes_;
  Refusals ref_;
  LimitedLog warns_;
  std::shared_ptr<TlsContext> serverTls_;
  std::mutex clientTlsMu_;  // taken alone
  std::shared_ptr<TlsContext> clientTls_;

  // Serialises Share, Unshare, reconcile passes and the release at stop;
  // held across outside commands, always taken before mu_.
  std::mutex shareMu_;
  std::set<std::string> bound_;         // prepared by this node, not yet given back
  std::map<std::string, int> missing_;  // bound bus ids absent for n passes in a row

  std::mutex syncMu_;
  mutable std::mutex mu_;
  struct Session {
    std::string peer;
    std::string fp;
    std::string busid;
    std::chrono::system_clock::time_point started;
    Context ctx;  // cancelling it ends the export
    std::shared_ptr<TrafficMeter> meter;
    std::string key, description;
  };
  std::map<uint64_t, Session> sessions_;
  struct Contact {
    std::chrono::system_clock::time_point heard, failed;
  };
  mutable std::mutex contactMu_;            // taken alone
  std::map<std::string, Contact> contact_;  // by fingerprint
  // Attachment key (lowercase peer, "|", spec) to its loop.
  std::map<std::string, std::shared_ptr<attachLoop>> attach_;
  std::function<bool(const Context&, Duration)> attachWait_;
  // Cancelled and replaced by each successful pairing.
  Context paired_ = Context::background().child();
  // Offer loops by fingerprint "|" address; connections peers left waiting
  // here by fingerprint, oldest first.
  std::map<std::string, std::shared_ptr<offerLoop>> offers_;
  std::map<std::string, std::deque<std::shared_ptr<standbyRec>>> standby_;
  // Started with the first waiting connection, stopped with the offers.
  std::shared_ptr<standbyWatch> watch_;
  bool watchStopped_ = false;
  // When each peer's offer was last refused for load, by fingerprint.
  std::map<std::string, TimePoint> offerRefused_;
  uint64_t nextSession_ = 1;
  int sessUsed_ = 0;
  int sessSlots_ = kSessionSlots;
  int preAuthUsed_ = 0;
  std::map<std::string, int> perIP_;
  Listener* ln_ = nullptr;
  std::optional<Context> runCtx_;
  std::string dialSource_;
  std::string shareBackend_, attachBackend_;  // set before Run
  SerialSettings serial_;

  WaitGroup conns_;
  // Short background work (ending sessions after a share change).
  WaitGroup bg_;
};

}  // namespace vc::daemon
