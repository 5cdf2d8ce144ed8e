// The add-host dialog: checks, the pairing job, failure texts and lockouts.
#include "app/dialogs/add_host_dialog.h"

#include <sodium.h>

#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "app/config/known_hosts.h"
#include "app/dialogs/dialog_toolkit.h"
#include "app/dialogs/single_line_edit.h"
#include "app/hosts/candidates.h"
#include "app/hosts/host_lookup.h"
#include "platform/mailbox.h"
#include "session/link/display_text.h"
#include "session/pairing/pair_job.h"
#include "system/combined.h"
#include "system/log/client_log.h"
#include "system/text.h"

namespace {

// Client size in unscaled units; size_and_center scales it by dpi_.
constexpr int kClientWidth = 420;
constexpr int kClientHeight = 316;
// A failure with reason 2 and kind 2 locks its target out for 600 seconds, which is ten minutes.
constexpr uint64_t kLockoutSeconds = 600;
// Counts ticks of the one-second timer, so "(still trying)" appears after 15 seconds of a running
// job.
constexpr int kStillTryingTicks = 15;
constexpr int kKeyCodeMax = 12;
constexpr int kAddressMax = 255;
constexpr int kSecretMax = 200;

// Password lockouts per target, for the life of the process (main thread only).
std::map<std::string, uint64_t> g_lockouts;
// Null means the real clock, std::time.
uint64_t (*g_now)() = nullptr;

uint64_t now_s() { return g_now ? g_now() : static_cast<uint64_t>(std::time(nullptr)); }

using dialog_kit::qs;
using dialog_kit::qs8;

// Modal pairing dialog. pair() checks the fields and starts job_, which posts kMsgPaired to
// mailbox_. event() routes that message to on_paired, which either records the failure and any
// lockout, or stores the host and accepts. on_tick runs every second to update the waiting and
// lockout texts.
class AddDialog : public QDialog {
 public:
  AddDialog(QWidget *owner, ConnectContext *context, const DiscoveredHost *found, const std::u16string &address);
  ~AddDialog() override;

  // Index into context->known of the host just paired, set just before accept; otherwise it stays
  // -1.
  int result_index_ = -1;

 protected:
  bool event(QEvent *e) override;
  void reject() override;

 private:
  ConnectContext *context_;
  bool has_found_ = false;
  // A copy of the discovered host, so it does not depend on the caller's object; a port of 0 is
  // replaced by kDiscoveryPort.
  DiscoveredHost found_{};
  unsigned dpi_ = 96;
  QFont normal_, bold_;
  PairJob job_;
  platform::MailboxPtr mailbox_;
  std::string target_;
  // Reason and kind of the last failed result; on_tick uses them to keep a lockout countdown
  // current.
  int last_reason_ = 0, last_kind_ = 0;
  int ticks_ = 0;
  bool still_trying_shown_ = false;
  bool busy_ = false;
  QTimer *timer_ = nullptr;  // a child, so that tests can find it and speed it up

  QLabel *intro_ = nullptr;
  QLabel *host_label_ = nullptr, *host_line_ = nullptr;
  QLabel *key_label_ = nullptr;
  SingleLineEdit *key_ = nullptr;
  QLabel *address_label_ = nullptr;
  SingleLineEdit *address_ = nullptr;
  QLabel *secret_label_ = nullptr;
  SingleLineEdit *secret_ = nullptr;
  QCheckBox *both_ways_ = nullptr;
  QLabel *message_ = nullptr;
  QPushButton *pair_ = nullptr;
  QPushButton *cancel_ = nullptr;

  void show_message(const std::u16string &text, bool error);
  void set_busy(bool on);
  void pair();
  void on_paired();
  void on_tick();
  // Shows the error and focuses the field. It returns void so that pair() can write "return
  // fail_check(...)".
  void fail_check(const std::u16string &text, QWidget *focus) {
    show_message(text, true);
    focus->setFocus();
  }
};

// Creates either the discovered host's name line or the key code and address fields. The pointers
// of the other set stay null, and the label loop and set_busy skip null entries.
AddDialog::AddDialog(QWidget *owner, ConnectContext *context, const DiscoveredHost *found,
                     const std::u16string &address)
    : QDialog(owner), context_(context) {
  setWindowTitle(QStringLiteral("Add a host"));
  setWindowModality(Qt::WindowModal);
  if (found) {
    has_found_ = true;
    found_ = *found;
    if (found_.port == 0) found_.port = kDiscoveryPort;
  }
  dpi_ = dialog_kit::dpi_of(owner ? owner : this);
  dialog_kit::make_fonts(dpi_, &normal_, &bold_);

  intro_ = new QLabel(QStringLiteral("On the host, choose \u201cPair a New Device\u2026\u201d: it shows a PIN and its key "
                                     "code. If the host has a password, that works too, from anywhere."),
                      this);
  intro_->setWordWrap(true);
  if (has_found_) {
    host_label_ = new QLabel(QStringLiteral("Host:"), this);
    host_line_ = new QLabel(this);
    host_line_->setText(qs8(found_.name) + QStringLiteral("  (") + qs(found_address(found_)) + QStringLiteral(")"));
  } else {
    key_label_ = new QLabel(QStringLiteral("Key code:"), this);
    key_ = new SingleLineEdit(this);
    key_->set_cue_banner(QStringLiteral("ABCD-EFGH"));
    key_->setMaxLength(kKeyCodeMax);
    key_->set_upper_case(true);
    address_label_ = new QLabel(QStringLiteral("Address:"), this);
    address_ = new SingleLineEdit(this);
    address_->set_cue_banner(QStringLiteral("optional: IP, name:port or Tailscale address"));
    address_->setMaxLength(kAddressMax);
    address_->setText(qs(address));
  }
  secret_label_ = new QLabel(QStringLiteral("PIN or password:"), this);
  secret_ = new SingleLineEdit(this);
  secret_->setEchoMode(QLineEdit::Password);
  secret_->setMaxLength(kSecretMax);
  both_ways_ = new QCheckBox(QStringLiteral("Pair both ways (it can connect to this PC too)"), this);
  both_ways_->setChecked(combined::pair_both_ways());
  bool hosting = combined::hosting_available();
  both_ways_->setVisible(hosting);
  both_ways_->setEnabled(hosting);
  message_ = new QLabel(this);
  message_->setWordWrap(true);
  pair_ = new QPushButton(QStringLiteral("Pair"), this);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  pair_->setDefault(true);
  cancel_->setAutoDefault(false);
  // Plain text, so host names and typed text are shown as they are and are never read as markup.
  for (QLabel *l : {intro_, host_label_, host_line_, key_label_, address_label_, secret_label_, message_})
    if (l) l->setTextFormat(Qt::PlainText);
  QPalette grey = intro_->palette();
  grey.setColor(QPalette::WindowText, palette().color(QPalette::Disabled, QPalette::WindowText));
  intro_->setPalette(grey);

  // The host and key rows share the same position, because only one of the two sets is created.
  dialog_kit::Item items[] = {
      {intro_, 16, 16, 388, 48},         {host_label_, 16, 76, 112, 20},     {host_line_, 136, 76, 268, 20},
      {key_label_, 16, 76, 112, 20},     {key_, 136, 72, 140, 26},           {address_label_, 16, 112, 112, 20},
      {address_, 136, 108, 268, 26},     {secret_label_, 16, 148, 112, 20},  {secret_, 136, 144, 200, 26},
      {both_ways_, 136, 180, 268, 22},   {message_, 16, 210, 388, 52},       {pair_, 204, 270, 96, 30},
      {cancel_, 308, 270, 96, 30},
  };
  dialog_kit::place(dpi_, normal_, items, sizeof items / sizeof items[0]);
  if (host_line_) {
    host_line_->setFont(bold_);
    // The name is elided after place() has sized the label, since the label's width is known only
    // then.
    host_line_->setText(QFontMetrics(bold_).elidedText(host_line_->text(), Qt::ElideRight, host_line_->width()));
  }
  dialog_kit::size_and_center(this, dpi_, kClientWidth, kClientHeight, owner);

  connect(pair_, &QPushButton::clicked, this, [this] { pair(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { on_tick(); });
  // The mailbox exists before any job can be started, since pair() passes it to job_.start.
  mailbox_ = platform::Mailbox::to_object(this);
  timer_->start(1000);
  show();
  raise();
  activateWindow();
  if (has_found_)
    secret_->setFocus();
  else
    key_->setFocus();
}

// The job is cancelled first, so it posts nothing to a dialog being destroyed; then the timer
// stops and the mailbox closes.
AddDialog::~AddDialog() {
  job_.cancel();
  timer_->stop();
  if (mailbox_) mailbox_->close();
}

void AddDialog::reject() {
  job_.cancel();  // a cancelled job posts nothing and stores nothing
  QDialog::reject();
}

void AddDialog::show_message(const std::u16string &text, bool error) {
  message_->setText(qs(text));
  QPalette pal = message_->palette();
  pal.setColor(QPalette::WindowText,
               error ? dialog_kit::kErrorColor : palette().color(QPalette::Disabled, QPalette::WindowText));
  message_->setPalette(pal);
}

// both_ways_ is re-enabled only when hosting is available; the null key and address fields of a
// discovered-host dialog are skipped.
void AddDialog::set_busy(bool on) {
  busy_ = on;
  for (QWidget *w : std::initializer_list<QWidget *>{pair_, key_, address_, secret_, both_ways_})
    if (w) w->setEnabled(!on && (w != both_ways_ || combined::hosting_available()));
}

// Checks run in a fixed order: a typed key code must normalize and must not be this PC's own code,
// and with no discovered host either a key code or an address is required. The PIN or password is
// needed in every case. Repeated clicks while busy are ignored.
void AddDialog::pair() {
  if (busy_) return;
  QByteArray secret_utf8 = secret_->text().toUtf8();
  std::string key_code;
  std::string typed_address;
  if (!has_found_) {
    std::string typed_key = to_utf8(dialog_kit::get_text(key_, true));
    typed_address = to_utf8(dialog_kit::get_text(address_, true));
    if (!typed_key.empty()) {
      key_code = normalize_key_code(typed_key);
      if (key_code.empty()) return fail_check(u"A key code looks like ABCD-EFGH (8 letters and digits).", key_);
      if (key_code == combined::own_key_code())
        return fail_check(u"That is this PC's own key code. Enter the key code of the computer to connect to.", key_);
    } else if (typed_address.empty()) {
      return fail_check(
          u"Enter the host's key code (shown by \u201cPair a New Device\u2026\u201d on it) or its address.", key_);
    }
  }
  if (secret_utf8.isEmpty()) return fail_check(u"Enter the PIN shown by the host, or its password.", secret_);

  PairRequest request;
  request.identity = *context_->identity;
  request.own_name = context_->computer_name;
  request.key_code = key_code;
  CandidatePlan plan = build_candidates(nullptr, has_found_ ? &found_ : nullptr, typed_address, kDiscoveryPort);
  request.candidates = std::move(plan.candidates);
  request.host_names = std::move(plan.names);
  request.lan_id = has_found_ ? found_.lan_id : 0;
  request.secret.assign(secret_utf8.constData(), static_cast<size_t>(secret_utf8.size()));
  // The UTF-8 copy of the secret is zeroed once it is in the request, and the request's copy is
  // zeroed after start returns.
  sodium_memzero(secret_utf8.data(), static_cast<size_t>(secret_utf8.size()));
  // With no settings, relay is allowed.
  request.relay_allowed = context_->settings ? context_->settings->prefs.allow_relay : true;

  // target_ is fixed before the job starts, because on_paired keys the lockout table with it.
  target_ = pairing_target_key(has_found_ ? &found_ : nullptr, key_code, typed_address);
  last_reason_ = 0;
  ticks_ = 0;
  still_trying_shown_ = false;
  set_busy(true);
  show_message(key_code.empty() ? std::u16string(u"Pairing\u2026")
                                : u"Looking for " + to_wide(key_code) + u" and pairing\u2026",
               false);
  job_.start(request, mailbox_, platform::kMsgPaired);
  sodium_memzero(request.secret.data(), request.secret.size());
}

// While the job runs, this only counts ticks and appends the "still trying" note once. When idle
// after a lockout failure, it rewrites the message with the seconds left each second: a lockout
// ending at 1600, checked at 1100, shows 500. Once that time has passed, it says to try again.
void AddDialog::on_tick() {
  if (job_.running()) {
    if (++ticks_ >= kStillTryingTicks && !still_trying_shown_) {
      still_trying_shown_ = true;
      message_->setText(message_->text() + QStringLiteral(" (still trying)"));
    }
    return;
  }
  if (last_reason_ == 2 && last_kind_ == 2) {
    auto it = g_lockouts.find(target_);
    uint64_t now = now_s();
    if (it != g_lockouts.end() && it->second > now) {
      show_message(pair_fail_text(2, 2, static_cast<uint32_t>(it->second - now)), true);
    } else {
      show_message(u"The password lockout should be over: try again.", false);
    }
  }
}

void AddDialog::on_paired() {
  job_.wait();
  PairResult r = job_.result();
  set_busy(false);
  uint64_t now = now_s();
  if (!r.ok) {
    last_reason_ = r.reason;
    last_kind_ = r.kind;
    // A lockout starts only when none is active, so repeated failures during a lockout do not
    // extend it.
    if (r.reason == 2 && r.kind == 2) {
      auto it = g_lockouts.find(target_);
      if (it == g_lockouts.end() || it->second <= now) g_lockouts[target_] = now + kLockoutSeconds;
    }
    auto it = g_lockouts.find(target_);
    uint32_t remaining = (it != g_lockouts.end() && it->second > now) ? static_cast<uint32_t>(it->second - now) : 0;
    show_message(pair_fail_text(r.reason, r.kind, remaining), true);
    if (r.reason == 4 || (r.reason == 5 && !has_found_)) {
      key_->setFocus();
      key_->selectAll();
    } else {
      secret_->clear();
      secret_->setFocus();
    }
    return;
  }
  // Success clears any lockout for this target.
  g_lockouts.erase(target_);
  // The reply came from this PC's own key, so nothing is stored.
  if (combined::is_self(r.host.key)) {
    show_message(u"That address is this PC itself. Enter the address of the computer to connect to.", true);
    return;
  }
  KnownHostsFailure why = KnownHostsFailure::None;
  // The Full message assumes a limit of 32 paired hosts; any other failure points to the client
  // log.
  if (!app_known_hosts_put(r.host, &why)) {
    show_message(why == KnownHostsFailure::Full
                     ? std::u16string(u"Paired, but 32 hosts are already paired with this PC. Remove one and try again.")
                     : u"Paired, but the list of paired hosts could not be saved. See " + to_wide(client_log_path()) + u".",
                 true);
    return;
  }
  *context_->known = app_load_known_hosts();
  int index = tesk_host_list_find(context_->known, r.host.key);
  const std::string code = key_code_of(r.host.key);
  bool both = combined::hosting_available() && both_ways_->isChecked();
  if (both) {
    combined::set_pair_both_ways(true);
    combined::pair_back_mark_pending(code);
  } else {
    combined::set_pair_both_ways(false);
  }
  // For a typed host, its address is saved under its key code, and old PINs are forgotten by that
  // address; for a discovered host, they are forgotten by its LAN id and IPv4 text.
  if (!has_found_) {
    std::u16string typed = dialog_kit::get_text(address_, true);
    app_save_host_address(code, typed);
    app_forget_old_pins(0, typed);
  } else {
    app_forget_old_pins(found_.lan_id, to_wide(discovery_ip_string(found_.ipv4)));
  }
  // The name field may have no terminator, so strnlen bounds it to the array size.
  std::string name(r.host.name, strnlen(r.host.name, sizeof r.host.name));
  vlog("dialog: paired with %s (%s)%s", log_clean(name).c_str(), code.c_str(), both ? ", both ways once connected" : "");
  result_index_ = index;
  accept();
}

// Every mail event is consumed here, but only kMsgPaired is acted on.
bool AddDialog::event(QEvent *e) {
  if (e->type() == platform::MailEvent::type()) {
    if (static_cast<platform::MailEvent *>(e)->message() == platform::kMsgPaired) on_paired();
    return true;
  }
  return QDialog::event(e);
}

}  // namespace

// Example: a discovered host with lan_id 7 gives "lan:7". Otherwise the key code is used, and with
// neither, the address, which may be empty.
std::string pairing_target_key(const DiscoveredHost *found, const std::string &key_code,
                               const std::string &address) {
  if (found) return "lan:" + std::to_string(found->lan_id);
  if (!key_code.empty()) return key_code;
  return address;
}

void add_dialog_set_clock_for_tests(uint64_t (*now)()) { g_now = now; }

// The dialog is destroyed before the owner is raised, so its job is already cancelled and its
// mailbox closed by then.
int run_add_dialog(QWidget *owner, ConnectContext *context, const DiscoveredHost *found,
                   const std::u16string &address) {
  auto dialog = std::make_unique<AddDialog>(owner, context, found, address);
  bool ok = dialog->exec() == QDialog::Accepted;
  int index = ok ? dialog->result_index_ : -1;
  dialog.reset();
  if (owner) {
    owner->raise();
    owner->activateWindow();
  }
  return index;
}
