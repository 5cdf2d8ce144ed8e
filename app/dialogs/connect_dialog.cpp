// The connect dialog: host list with LAN search, Add host, Remove, stream combos.
#include "app/dialogs/connect_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/dialogs/add_host_dialog.h"
#include "app/dialogs/dialog_toolkit.h"
#include "app/dialogs/single_line_edit.h"
#include "app/config/known_hosts.h"
#include "system/log/client_log.h"
#include "platform/mailbox.h"
#include "system/combined.h"
#include "system/text.h"

namespace {

// Client size in unscaled units, scaled by dpi_.
constexpr int kClientWidth = 460;
constexpr int kClientHeight = 476;
// Row height in unscaled units; sizeHint scales it by the dialog's DPI.
constexpr int kRowHeight = 48;
constexpr int kAddressMax = 255;

using dialog_kit::qs;
using dialog_kit::qs8;

// Digits are plain ASCII, so widening each char gives valid UTF-16.
std::u16string dec(size_t v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

class ConnectDialog;

// Draws one host row: status dot, bold name, status word, detail line.
class HostRowDelegate : public QStyledItemDelegate {
 public:
  // parent owns the delegate (the list does not).
  HostRowDelegate(ConnectDialog *dialog, QObject *parent) : QStyledItemDelegate(parent), dialog_(dialog) {}
  // Lays out the row in DPI-scaled offsets: a dot at the left, the name up to 110 units from the
  // right edge, a 100-wide status word right-aligned in that gap, and the detail line below at 25
  // units.
  void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
  QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override;

 private:
  // The delegate reads rows_, found_, the fonts and the DPI straight from the dialog, so it must
  // not outlive it.
  ConnectDialog *dialog_;
};

// Lists paired hosts together with LAN search results as rows_, built from context_.known and
// found_. The selection is kept as a key string ("k:" plus the key code for paired rows, "d:" plus
// the LAN id for discovered ones), so it survives every rebuild. Search results arrive as mailbox
// events. Connect either finishes with a paired host or opens the add dialog and then finishes.
class ConnectDialog : public QDialog {
 public:
  ConnectDialog(ConnectContext &context, const std::u16string &message, const ConnectChoice &in);
  ~ConnectDialog() override;

  ConnectContext &context_;
  unsigned dpi_ = 96;
  QFont normal_, bold_;
  // Size and rounded refresh rate of the monitor under the pointer, which fill_combos offers as
  // choices; the rate stays 60 if it is unknown.
  int monitor_w_ = 0, monitor_h_ = 0, monitor_hz_ = 60;

  LanSearch search_;
  platform::MailboxPtr mailbox_;
  std::vector<DiscoveredHost> found_;
  std::vector<HostRow> rows_;
  // Empty means that no host is chosen.
  std::string selected_key_;
  // Set by any user action; after that, a finished search no longer moves the selection or the
  // focus.
  bool touched_ = false;
  // Raised while code fills the address, so textChanged does not count as a user edit.
  bool setting_address_ = false;
  bool message_is_error_ = false;
  ConnectChoice result_;
  StreamSettings stream_{};
  std::vector<StreamItem> res_items_, fps_items_;

  QLabel *title_ = nullptr;
  QListWidget *list_ = nullptr;
  QPushButton *search_again_ = nullptr;
  QLabel *status_ = nullptr;
  QLabel *address_label_ = nullptr;
  SingleLineEdit *address_ = nullptr;
  QLabel *res_label_ = nullptr;
  QComboBox *res_combo_ = nullptr;
  QLabel *fps_label_ = nullptr;
  QComboBox *fps_combo_ = nullptr;
  QPushButton *settings_ = nullptr;
  QLabel *message_ = nullptr;
  QPushButton *add_ = nullptr;
  QPushButton *remove_ = nullptr;
  QPushButton *ok_ = nullptr;
  QPushButton *cancel_ = nullptr;

  void layout_controls();
  void fill_combos(const StreamSettings &s);
  void rebuild_rows();
  void select_row(int index);
  int row_by_key(const std::string &key) const;
  std::string row_key(const HostRow &row) const;
  void update_buttons();
  void update_status();
  void show_message(const std::u16string &text, bool error);
  void start_search();
  void on_discovery(intptr_t wparam);
  void connect_or_pair();
  void pair_then_connect(const DiscoveredHost *found, const std::u16string &address);
  void add_host();
  void remove_host();
  void finish();
  bool selected_is_paired() const;

 protected:
  bool event(QEvent *e) override;
  void changeEvent(QEvent *e) override;
};

void HostRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const {
  const ConnectDialog &d = *dialog_;
  auto s = [&](int v) { return dialog_kit::scale(v, d.dpi_); };
  const QRect r = option.rect;
  bool selected = option.state & QStyle::State_Selected;
  const QPalette &pal = option.palette;
  p->save();
  p->fillRect(r, selected ? pal.highlight() : pal.base());
  int row = index.row();
  // A row out of range gets only its background and focus frame.
  if (row >= 0 && row < static_cast<int>(d.rows_.size())) {
    const HostRow &hr = d.rows_[static_cast<size_t>(row)];
    const DiscoveredHost *found = hr.found_index >= 0 ? &d.found_[static_cast<size_t>(hr.found_index)] : nullptr;
    QColor grey = pal.color(QPalette::Disabled, QPalette::Text);
    // Status dot.
    QRect dot(r.left() + s(10), r.top() + s(11), s(8), s(8));
    p->setRenderHint(QPainter::Antialiasing, true);
    // A filled green dot means paired and seen on the LAN, a filled grey dot means paired but not
    // seen, and a grey ring means discovered but not paired.
    if (hr.paired) {
      QColor c = found ? dialog_kit::kOnlineColor : grey;
      p->setPen(QPen(c, 1));
      p->setBrush(c);
    } else {
      p->setPen(QPen(grey, 1));
      p->setBrush(Qt::NoBrush);
    }
    p->drawEllipse(dot);
    p->setRenderHint(QPainter::Antialiasing, false);
    QColor text_color = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text);
    int left = dot.right() + 1 + s(8);
    // Name (plain text, elided).
    QRect name_box(left, r.top() + s(5), r.right() + 1 - s(110) - left, s(19));
    p->setFont(d.bold_);
    p->setPen(text_color);
    p->drawText(name_box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                QFontMetrics(d.bold_).elidedText(qs8(hr.name), Qt::ElideRight, name_box.width()));
    // Status word.
    QRect status_box(r.right() + 1 - s(110), r.top() + s(5), s(100), s(19));
    p->setFont(d.normal_);
    QColor status_color = selected ? text_color : (hr.paired && found ? dialog_kit::kOnlineColor : grey);
    p->setPen(status_color);
    p->drawText(status_box, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                qs(host_row_status(hr, d.found_)));
    // Detail line.
    QRect detail_box(left, r.top() + s(25), r.right() + 1 - s(10) - left, r.height() - s(25) - s(3));
    p->setPen(selected ? text_color : grey);
    // The detail is computed with the current time on every paint.
    std::u16string detail = host_row_detail(hr, *d.context_.known, d.found_, static_cast<uint64_t>(std::time(nullptr)));
    p->drawText(detail_box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                QFontMetrics(d.normal_).elidedText(qs(detail), Qt::ElideRight, detail_box.width()));
  }
  // The whole item is painted here, so the focus frame is drawn by hand.
  if (option.state & QStyle::State_HasFocus) {
    QStyleOptionFocusRect fr;
    fr.rect = r;
    fr.palette = pal;
    QApplication::style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fr, p);
  }
  p->restore();
}

QSize HostRowDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const {
  // As wide as the list shows (beside its scroll bar), so the status word at
  // the right end is never cut off.
  return QSize(dialog_->list_->viewport()->width(), dialog_kit::scale(kRowHeight, dialog_->dpi_));
}

// The monitor is measured before fill_combos, which offers its size and rate. The dialog is sized
// before the rows are built, and the mailbox exists before start_search posts to it.
ConnectDialog::ConnectDialog(ConnectContext &context, const std::u16string &message, const ConnectChoice &in)
    : context_(context), result_(in) {
  setWindowTitle(QStringLiteral("ZaviZuviru \u2014 Connect"));
  setWindowIcon(brand_icon::cache());
  setModal(true);
  // Monitor under the pointer.
  QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    monitor_w_ = screen->geometry().width();
    monitor_h_ = screen->geometry().height();
    double hz = screen->refreshRate();
    // A rate of 59.94 rounds to 60; a rate of 1 or below is taken as unknown and keeps 60.
    if (hz > 1) monitor_hz_ = static_cast<int>(hz + 0.5);
    setScreen(screen);
  }
  dpi_ = dialog_kit::dpi_of(this);
  dialog_kit::make_fonts(dpi_, &normal_, &bold_);

  title_ = new QLabel(QStringLiteral("Your hosts and hosts on this network"), this);
  list_ = new QListWidget(this);
  search_again_ = new QPushButton(QStringLiteral("Search again"), this);
  status_ = new QLabel(this);
  address_label_ = new QLabel(QStringLiteral("Address:"), this);
  address_ = new SingleLineEdit(this);
  res_label_ = new QLabel(QStringLiteral("Resolution:"), this);
  res_combo_ = new QComboBox(this);
  fps_label_ = new QLabel(QStringLiteral("Frame rate:"), this);
  fps_combo_ = new QComboBox(this);
  settings_ = new QPushButton(QStringLiteral("Settings\u2026"), this);
  message_ = new QLabel(this);
  add_ = new QPushButton(QStringLiteral("Add host\u2026"), this);
  remove_ = new QPushButton(QStringLiteral("Remove"), this);
  ok_ = new QPushButton(QStringLiteral("Connect"), this);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  for (QLabel *l : {title_, status_, address_label_, res_label_, fps_label_, message_}) l->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  ok_->setDefault(true);
  ok_->setAutoDefault(true);
  for (QPushButton *b : {search_again_, settings_, add_, remove_, cancel_}) b->setAutoDefault(false);
  list_->setItemDelegate(new HostRowDelegate(this, list_));
  list_->setUniformItemSizes(true);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  address_->set_cue_banner(QStringLiteral("optional: IP, name:port or Tailscale address"));
  address_->setMaxLength(kAddressMax);
  bool settings_ok = combined::settings_available();
  settings_->setVisible(settings_ok);
  settings_->setEnabled(settings_ok);

  show_message(message, !message.empty());
  fill_combos(in.stream);
  layout_controls();
  dialog_kit::size_and_center(this, dpi_, kClientWidth, kClientHeight, nullptr);
  rebuild_rows();

  // A selection the user makes, never a mere current row: the list makes its
  // first row current when it gets the focus, which must not pick that host.
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
    const QList<QListWidgetItem *> picked = list_->selectedItems();
    int row = picked.isEmpty() ? -1 : list_->row(picked.first());
    touched_ = true;
    if (row >= 0 && row < static_cast<int>(rows_.size())) {
      select_row(row);
    } else {
      // A ctrl-click cannot clear the choice: show the selected host again.
      QSignalBlocker block(list_);
      // Puts the highlight back on the kept host while signals are blocked, so this handler does
      // not run again.
      int keep = selected_key_.empty() ? -1 : row_by_key(selected_key_);
      if (keep >= 0) list_->setCurrentRow(keep);
    }
  });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
    int row = list_->row(item);
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    select_row(row);
    connect_or_pair();
  });
  connect(address_, &QLineEdit::textChanged, this, [this] {
    if (!setting_address_) touched_ = true;
  });
  connect(search_again_, &QPushButton::clicked, this, [this] {
    // Focus leaves the button before start_search disables it, so the focus is not lost.
    if (search_again_->hasFocus()) list_->setFocus();
    search_.stop();
    found_.clear();
    rebuild_rows();  // the rows index into found_
    start_search();
  });
  connect(add_, &QPushButton::clicked, this, [this] { add_host(); });
  connect(remove_, &QPushButton::clicked, this, [this] { remove_host(); });
  connect(settings_, &QPushButton::clicked, this, [] { combined::open_settings(0); });
  connect(ok_, &QPushButton::clicked, this, [this] { connect_or_pair(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });

  // Preselection.
  std::string key = in.key_code;
  // The requested key code wins; otherwise the last host saved in the settings is preselected.
  if (key.empty() && context_.settings) key = to_utf8(context_.settings->last);
  show();
  int pre = key.empty() ? -1 : row_by_key("k:" + key);
  if (pre >= 0) {
    select_row(pre);
    raise();
    activateWindow();
    ok_->setFocus();
  } else if (context_.known && context_.known->count == 1) {
    select_row(0);
    ok_->setFocus();
  } else if (context_.known && context_.known->count > 0) {
    list_->setFocus();
  } else {
    add_->setFocus();
  }
  // The same move as in the Search again handler, since start_search is about to disable that
  // button.
  if (search_again_->hasFocus()) list_->setFocus();
  mailbox_ = platform::Mailbox::to_object(this);
  start_search();
}

ConnectDialog::~ConnectDialog() {
  search_.stop();
  if (mailbox_) mailbox_->close();
}

void ConnectDialog::layout_controls() {
  dialog_kit::Item items[] = {
      {title_, 16, 16, 288, 20},      {list_, 16, 44, 428, 196},      {search_again_, 316, 10, 128, 30},
      {status_, 16, 246, 428, 20},    {address_label_, 16, 280, 84, 20}, {address_, 108, 276, 336, 26},
      {res_label_, 16, 316, 84, 20},  {res_combo_, 108, 312, 230, 30}, {fps_label_, 16, 352, 84, 20},
      {fps_combo_, 108, 348, 230, 30}, {settings_, 348, 346, 96, 30}, {message_, 16, 386, 428, 36},
      {add_, 16, 430, 96, 30},        {remove_, 120, 430, 80, 30},    {ok_, 244, 430, 96, 30},
      {cancel_, 348, 430, 96, 30},
  };
  dialog_kit::place(dpi_, normal_, items, sizeof items / sizeof items[0]);
  list_->setFont(normal_);
}

// The resolution entry is matched by mode, and in mode 2 also by width and height; a negative fps
// is looked for as 0. With no match the first entry is used: mode 2 at a size not offered falls
// back to index 0.
void ConnectDialog::fill_combos(const StreamSettings &s) {
  stream_ = s;
  res_items_ = resolution_items(monitor_w_, monitor_h_, s);
  fps_items_ = fps_items(monitor_hz_, s.fps);
  res_combo_->clear();
  for (const StreamItem &it : res_items_) res_combo_->addItem(qs(it.label));
  fps_combo_->clear();
  for (const StreamItem &it : fps_items_) fps_combo_->addItem(qs(it.label));
  int r = 0;
  for (size_t i = 0; i < res_items_.size(); ++i) {
    const StreamSettings &c = res_items_[i].stream;
    if (c.mode == s.mode && (s.mode != 2 || (c.width == s.width && c.height == s.height))) {
      r = static_cast<int>(i);
      break;
    }
  }
  res_combo_->setCurrentIndex(res_items_.empty() ? -1 : r);
  int want = s.fps < 0 ? 0 : s.fps;
  int f = 0;
  for (size_t i = 0; i < fps_items_.size(); ++i)
    if (fps_items_[i].stream.fps == want) {
      f = static_cast<int>(i);
      break;
    }
  fps_combo_->setCurrentIndex(fps_items_.empty() ? -1 : f);
}

// Paired rows need context_.known, because their key comes from known_index.
std::string ConnectDialog::row_key(const HostRow &row) const {
  if (row.paired) return "k:" + key_code_of(context_.known->entries[row.known_index].key);
  return "d:" + std::to_string(found_[static_cast<size_t>(row.found_index)].lan_id);
}

int ConnectDialog::row_by_key(const std::string &key) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (row_key(rows_[i]) == key) return static_cast<int>(i);
  return -1;
}

bool ConnectDialog::selected_is_paired() const {
  int i = selected_key_.empty() ? -1 : row_by_key(selected_key_);
  return i >= 0 && rows_[static_cast<size_t>(i)].paired;
}

// Sets the key and the current row with signals blocked, so the selection handler does not run
// again. A paired host's stored address fills the field and a discovered host clears it, neither
// counting as a user edit.
void ConnectDialog::select_row(int index) {
  const HostRow &row = rows_[static_cast<size_t>(index)];
  selected_key_ = row_key(row);
  {
    QSignalBlocker block(list_);
    list_->setCurrentRow(index);
  }
  setting_address_ = true;
  if (row.paired) {
    address_->setText(qs(app_load_host_address(key_code_of(context_.known->entries[row.known_index].key))));
  } else {
    address_->clear();
  }
  setting_address_ = false;
  update_buttons();
}

// A discovered row turns Connect into "Pair…"; Remove works only on paired rows.
void ConnectDialog::update_buttons() {
  int i = selected_key_.empty() ? -1 : row_by_key(selected_key_);
  bool paired = i >= 0 && rows_[static_cast<size_t>(i)].paired;
  bool discovered = i >= 0 && !paired;
  remove_->setEnabled(paired);
  ok_->setText(discovered ? QStringLiteral("Pair\u2026") : QStringLiteral("Connect"));
}

// Rebuilds the rows and refills the list with signals blocked, then restores the selection by its
// key. If that host is gone, the selection is cleared. With no known list, an empty one is used.
void ConnectDialog::rebuild_rows() {
  static const tesk_host_list kEmpty{};
  rows_ = build_host_rows(context_.known ? *context_.known : kEmpty, found_);
  list_->setUpdatesEnabled(false);
  {
    QSignalBlocker block(list_);
    list_->clear();
    for (const HostRow &r : rows_) list_->addItem(qs8(r.name));
    int sel = selected_key_.empty() ? -1 : row_by_key(selected_key_);
    if (sel >= 0) {
      list_->setCurrentRow(sel);
    } else {
      selected_key_.clear();
      list_->setCurrentRow(-1);
    }
  }
  list_->setUpdatesEnabled(true);
  list_->viewport()->update();
  update_buttons();
  update_status();
}

void ConnectDialog::update_status() {
  // Paired hosts seen on the LAN count as online, and unpaired rows count as others.
  size_t paired_online = 0, paired = 0, others = 0;
  for (const HostRow &r : rows_) {
    if (r.paired) {
      ++paired;
      if (r.found_index >= 0) ++paired_online;
    } else {
      ++others;
    }
  }
  size_t known = context_.known ? static_cast<size_t>(context_.known->count) : 0;
  // Cut at the label's end with an ellipsis, never mid-word without one; the
  // whole line is the tooltip.
  const QString status = qs(connect_status_text(search_.running(), rows_.size(), paired_online, known, others));
  status_->setToolTip(status);
  status_->setText(QFontMetrics(status_->font()).elidedText(status, Qt::ElideRight, status_->width()));
  QPalette pal = status_->palette();
  pal.setColor(QPalette::WindowText, palette().color(QPalette::Disabled, QPalette::WindowText));
  status_->setPalette(pal);
  (void)paired;
}

void ConnectDialog::show_message(const std::u16string &text, bool error) {
  message_is_error_ = error;
  message_->setText(qs(text));
  QPalette pal = message_->palette();
  pal.setColor(QPalette::WindowText, error ? dialog_kit::kErrorColor : palette().color(QPalette::WindowText));
  message_->setPalette(pal);
}

// Search again stays disabled until on_discovery sees the search finish.
void ConnectDialog::start_search() {
  search_again_->setEnabled(false);
  search_.start(mailbox_, platform::kMsgDiscovery);
  update_status();
}

// A wparam of 0 with the search stopped means the search has finished; anything else only
// refreshes the rows and status. When finished and untouched, a lone discovered host with no known
// hosts is selected, and an empty result moves focus to Add when nothing has focus.
void ConnectDialog::on_discovery(intptr_t wparam) {
  bool finished = wparam == 0 && !search_.running();
  found_ = search_.results();
  rebuild_rows();
  if (!finished) {
    update_status();
    return;
  }
  size_t known = context_.known ? static_cast<size_t>(context_.known->count) : 0;
  if (!touched_ && selected_key_.empty() && known == 0 && rows_.size() == 1) {
    select_row(0);
    ok_->setFocus();
  }
  search_again_->setEnabled(true);
  if (!touched_ && rows_.empty() && !QApplication::focusWidget()) add_->setFocus();
  update_status();
}

// The choice runs in this order: a selected paired row connects, a selected discovered row is
// paired first, then a typed address is paired, and otherwise an error message is shown.
void ConnectDialog::connect_or_pair() {
  int i = selected_key_.empty() ? -1 : row_by_key(selected_key_);
  if (i >= 0) {
    const HostRow &row = rows_[static_cast<size_t>(i)];
    if (row.paired) {
      finish();
    } else {
      // A copy is taken, because search events during the add dialog's own loop can replace
      // found_.
      DiscoveredHost copy = found_[static_cast<size_t>(row.found_index)];
      pair_then_connect(&copy, u"");
    }
    return;
  }
  std::u16string typed = dialog_kit::get_text(address_, true);
  if (!typed.empty()) {
    pair_then_connect(nullptr, typed);
    return;
  }
  if (rows_.empty()) {
    show_message(u"Add a host first: Add host\u2026 with its key code or address.", true);
    add_->setFocus();
  } else {
    show_message(u"Pick a host from the list.", true);
    list_->setFocus();
  }
}

// After pairing, the rows are rebuilt so the new host has a row; the dialog finishes only if that
// row ended up selected and paired.
void ConnectDialog::pair_then_connect(const DiscoveredHost *found, const std::u16string &address) {
  int index = run_add_dialog(this, &context_, found, address);
  if (index < 0) return;
  rebuild_rows();
  int row = row_by_key("k:" + key_code_of(context_.known->entries[index].key));
  if (row >= 0) select_row(row);
  if (selected_is_paired()) finish();
}

void ConnectDialog::add_host() {
  touched_ = true;
  int i = selected_key_.empty() ? -1 : row_by_key(selected_key_);
  if (i >= 0 && !rows_[static_cast<size_t>(i)].paired) {
    DiscoveredHost copy = found_[static_cast<size_t>(rows_[static_cast<size_t>(i)].found_index)];
    pair_then_connect(&copy, u"");
    return;
  }
  // The typed address is passed on only when no row is selected, because a selected paired row's
  // address is that host's own.
  std::u16string address = i >= 0 ? std::u16string() : dialog_kit::get_text(address_, true);
  int index = run_add_dialog(this, &context_, nullptr, address);
  if (index < 0) return;
  rebuild_rows();
  int row = row_by_key("k:" + key_code_of(context_.known->entries[index].key));
  if (row >= 0) select_row(row);
}

void ConnectDialog::remove_host() {
  int i = selected_key_.empty() ? -1 : row_by_key(selected_key_);
  if (i < 0 || !rows_[static_cast<size_t>(i)].paired) return;
  // Copies: the question's own event loop may rebuild the rows under it.
  const std::string name = rows_[static_cast<size_t>(i)].name;
  tesk_known_host host = context_.known->entries[rows_[static_cast<size_t>(i)].known_index];
  QMessageBox box(QMessageBox::Question, QStringLiteral("ZaviZuviru"),
                  QStringLiteral("Remove ") + qs8(name) +
                      QStringLiteral(" from this PC?\n\nTo connect again you will need to pair it again with its "
                                     "PIN or password."),
                  QMessageBox::Ok | QMessageBox::Cancel, this);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Cancel);
  if (box.exec() != QMessageBox::Ok) return;
  std::string code = key_code_of(host.key);
  KnownHostsFailure why = KnownHostsFailure::None;
  // A host no longer stored (removed elsewhere) is gone all the same; a list
  // that could not be saved still holds it, so its row stays.
  if (!app_known_hosts_remove(host.key, &why) && why == KnownHostsFailure::NotSaved) {
    vlog("dialog: could not remove %s", code.c_str());
    show_message(u"Could not remove " + to_wide(name) + u": the list of paired hosts could not be saved. See " +
                     to_wide(client_log_path()) + u".",
                 true);
    return;
  }
  *context_.known = app_load_known_hosts();
  // The stored address is cleared with the host, and then the selection and the field are reset.
  app_save_host_address(code, u"");
  vlog("dialog: removed %s", code.c_str());
  selected_key_.clear();
  setting_address_ = true;
  address_->clear();
  setting_address_ = false;
  rebuild_rows();
}

// Needs a selected paired row, since known_index is used directly. The combo choices override the
// stream settings. With no LAN sighting, a blank host with kDiscoveryPort is returned. The typed
// address is saved under the key code.
void ConnectDialog::finish() {
  int i = row_by_key(selected_key_);
  const HostRow &row = rows_[static_cast<size_t>(i)];
  StreamSettings s = stream_;
  int r = res_combo_->currentIndex();
  if (r >= 0 && r < static_cast<int>(res_items_.size())) {
    s.mode = res_items_[static_cast<size_t>(r)].stream.mode;
    s.width = res_items_[static_cast<size_t>(r)].stream.width;
    s.height = res_items_[static_cast<size_t>(r)].stream.height;
  }
  int f = fps_combo_->currentIndex();
  if (f >= 0 && f < static_cast<int>(fps_items_.size())) s.fps = fps_items_[static_cast<size_t>(f)].stream.fps;
  result_.stream = s;
  result_.known_index = row.known_index;
  result_.has_found = row.found_index >= 0;
  if (result_.has_found) {
    result_.found = found_[static_cast<size_t>(row.found_index)];
  } else {
    result_.found = DiscoveredHost{};
    result_.found.port = kDiscoveryPort;
  }
  result_.display_name = to_wide(row.name);
  result_.key_code = key_code_of(context_.known->entries[row.known_index].key);
  result_.address = dialog_kit::get_text(address_, true);
  app_save_host_address(result_.key_code, result_.address);
  accept();
}

bool ConnectDialog::event(QEvent *e) {
  if (e->type() == platform::MailEvent::type()) {
    auto *m = static_cast<platform::MailEvent *>(e);
    if (m->message() == platform::kMsgDiscovery) on_discovery(m->wparam());
    return true;
  }
  if (e->type() == app_prefs_changed_msg()) {
    // Only a saved stream that differs replaces the combos (and with them the
    // user's unsaved choice); the rest of the file is not this dialog's.
    const StreamSettings saved = app_load_settings().stream;
    // Width and height are compared only in mode 2, matching how fill_combos picks the entry.
    if (saved.mode != stream_.mode || saved.fps != stream_.fps ||
        (saved.mode == 2 && (saved.width != stream_.width || saved.height != stream_.height)))
      fill_combos(saved);
    return true;
  }
  return QDialog::event(e);
}

void ConnectDialog::changeEvent(QEvent *e) {
  // The DPI is read again after a screen or font change, and the layout is redone only if it
  // differs.
  if (e->type() == QEvent::ScreenChangeInternal || e->type() == QEvent::FontChange) {
    unsigned dpi = dialog_kit::dpi_of(this);
    if (dpi != dpi_) {
      dpi_ = dpi;
      dialog_kit::make_fonts(dpi_, &normal_, &bold_);
      layout_controls();
      dialog_kit::size_and_center(this, dpi_, kClientWidth, kClientHeight, nullptr);
    }
  }
  QDialog::changeEvent(e);
}

}  // namespace

// Example: 2 paired hosts online and 1 other give "2 of your hosts online here · 1 other found.
// Offline hosts are reached over the internet."
std::u16string connect_status_text(bool searching, size_t rows, size_t paired_online, size_t paired_count,
                                   size_t others) {
  if (searching) return u"Searching the network\u2026";
  if (rows == 0) return u"No host found on this network. Use Add host\u2026 with its key code or address.";
  if (paired_count > 0) {
    std::u16string t = dec(paired_online) + u" of your hosts online here";
    if (others > 0) t += u" \u00b7 " + dec(others) + (others == 1 ? u" other" : u" others") + u" found";
    return t + u". Offline hosts are reached over the internet.";
  }
  if (rows == 1) return u"Found 1 host. Select it and press Pair\u2026";
  return u"Found " + dec(rows) + u" hosts. Select one and press Pair\u2026";
}

// choice is both input and output; it is written only when the dialog is accepted.
bool app_connect_dialog(ConnectContext &context, const std::u16string &message, ConnectChoice *choice) {
  auto dialog = std::make_unique<ConnectDialog>(context, message, *choice);
  bool ok = dialog->exec() == QDialog::Accepted;
  if (ok) *choice = dialog->result_;
  return ok;
}
