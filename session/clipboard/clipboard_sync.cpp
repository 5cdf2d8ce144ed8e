// WinClipboardSync: local clipboard changes offered to the engine, received
// items applied on the GUI thread, pictures encoded and decoded on a worker.
#include "session/clipboard/clipboard_sync.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>

#include <tesk.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "session/clipboard/clipboard_backend.h"
#include "session/clipboard/clipboard_images.h"
#include "system/log/client_log.h"

namespace {

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr int kLogLine = 256;

// A complete item from the host, on its way to the GUI thread. Frees the data
// when it is dropped unread (the window went away first).
class ItemEvent : public QEvent {
 public:
  ItemEvent(uint32_t item, uint8_t kind, uint8_t *data, size_t len)
      : QEvent(type()), item(item), kind(kind), data(data), len(len) {}
  ~ItemEvent() override { tesk_clip_free(data); }
  static QEvent::Type type() {
    static const auto t = static_cast<QEvent::Type>(QEvent::registerEventType());
    return t;
  }
  uint32_t item;
  uint8_t kind;
  uint8_t *data;
  size_t len;
};

// A received picture decoded by the worker, ready to go on the clipboard unless
// a newer item came after it (generation tells).
class PictureEvent : public QEvent {
 public:
  PictureEvent(uint32_t item, uint64_t generation, QByteArray png, QImage picture)
      : QEvent(type()), item(item), generation(generation), png(std::move(png)), picture(std::move(picture)) {}
  static QEvent::Type type() {
    static const auto t = static_cast<QEvent::Type>(QEvent::registerEventType());
    return t;
  }
  uint32_t item;
  uint64_t generation;
  QByteArray png;
  QImage picture;
};

// Who a worker job is for: a picture copied here, or one from the host.
enum class JobFor { Local, Host };

// Text as this system's clipboard holds it (LF line ends) from wire text, and
// the other way round: cut at the first NUL, CR dropped before LF.
QString lf_text(QString text) {
  const qsizetype nul = text.indexOf(QChar(u'\0'));
  if (nul >= 0) text.truncate(nul);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

}  // namespace

uint64_t clip_fingerprint(uint8_t kind, const uint8_t *data, size_t len) {
  uint64_t h = kFnvOffsetBasis;
  h = (h ^ kind) * kFnvPrime;
  for (size_t i = 0; i < len; ++i) h = (h ^ data[i]) * kFnvPrime;
  return h;
}

// The GUI-thread object that takes posted items and pictures.
class ClipboardWindow : public QObject {
 public:
  explicit ClipboardWindow(WinClipboardSync::Impl *impl) : impl_(impl) {}
  bool event(QEvent *e) override;

 private:
  WinClipboardSync::Impl *impl_;
};

struct WinClipboardSync::Impl {
  Impl(LogFn log_fn, bool on, std::unique_ptr<ClipboardBackend> b) : log_fn(log_fn), enabled(on), backend(std::move(b)) {}

  void log(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!log_fn) return;
    char line[kLogLine];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    log_fn(line);
  }

  // ---- engine callbacks ----
  static void on_send(void *user, const uint8_t *pkt, size_t len) {
    auto *self = static_cast<Impl *>(user);
    std::lock_guard lock(self->mutex);
    if (self->send) self->send(pkt, len);
  }
  static void on_deliver(void *user, uint32_t item, uint8_t kind, uint8_t *data, size_t len) {
    auto *self = static_cast<Impl *>(user);
    if (!self->window) {
      tesk_clip_free(data);
      return;
    }
    QCoreApplication::postEvent(self->window.get(), new ItemEvent(item, kind, data, len));
  }
  static void on_log(void *user, const char *line) {
    auto *self = static_cast<Impl *>(user);
    if (self->log_fn) self->log_fn(line);
  }

  // ---- worker ----
  struct Job {
    JobFor owner;
    std::function<void()> run;
  };
  void worker_loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(jobs_mutex);
        jobs_cv.wait(lock, [this] { return worker_stop || !jobs.empty(); });
        if (worker_stop) return;
        job = std::move(jobs.front().run);
        jobs.pop_front();
      }
      job();
    }
  }
  // A newer item replaces the older one still waiting for the same side, so at
  // most one job per side waits (besides the one running).
  void post_job(JobFor owner, std::function<void()> job) {
    std::lock_guard lock(jobs_mutex);
    if (!worker.joinable() || worker_stop) return;
    std::erase_if(jobs, [owner](const Job &j) { return j.owner == owner; });
    jobs.push_back(Job{owner, std::move(job)});
    jobs_cv.notify_one();
  }

  // ---- local changes (GUI thread) ----
  void on_changed() {
    ++change_count;
    if (backend->owns() || change_count == own_change) return;  // our own
    ++host_generation;  // the user's copy is newer than any host picture still decoding
    read_change();
  }

  void read_change() {
    // This change is newer than any picture still being encoded for sending.
    const uint64_t generation = ++local_generation;
    {
      std::lock_guard lock(mutex);
      if (!enabled || session == 0) return;
    }
    LocalClip clip = backend->read();
    if (clip.secret) {
      log("clipboard: local change is marked private (ExcludeClipboardContentFromMonitorProcessing); not sent");
      return;
    }
    if (clip.has_text) {
      const QByteArray utf8 = lf_text(clip.text).toUtf8();
      if (static_cast<size_t>(utf8.size()) > TESK_CLIP_TEXT_MAX) {
        log("clipboard: local text of %lld B is over the 1 MB limit; not sent", static_cast<long long>(utf8.size()));
        return;
      }
      if (!utf8.isEmpty())
        offer(generation, TESK_CLIP_TEXT, reinterpret_cast<const uint8_t *>(utf8.constData()), utf8.size());
      return;
    }
    if (clip.unread) {
      log("clipboard: local picture not sent: %s", clip.unread);
      return;
    }
    if (!clip.png.isEmpty()) {
      post_job(JobFor::Local, [this, generation, png = std::move(clip.png)] {
        std::vector<uint8_t> bytes(png.begin(), png.end());
        if (png_for_sending(&bytes, nullptr, [this](const char *l) { log("%s", l); }) && !bytes.empty())
          offer(generation, TESK_CLIP_PNG, bytes.data(), bytes.size());
      });
      return;
    }
    if (!clip.image.isNull()) {
      post_job(JobFor::Local, [this, generation, image = std::move(clip.image)] {
        std::vector<uint8_t> bytes;
        if (!encode_png(image, &bytes)) {
          log("clipboard: local bitmap could not be converted to PNG");
          return;
        }
        if (png_for_sending(&bytes, &image, [this](const char *l) { log("%s", l); }))
          offer(generation, TESK_CLIP_PNG, bytes.data(), bytes.size());
      });
    }
  }

  // GUI thread or worker. Offers the item of local change `generation` unless a
  // newer change came since; the check and the offer are one step, so a newer
  // item is never offered before an older one.
  void offer(uint64_t generation, uint8_t kind, const uint8_t *data, size_t len) {
    std::lock_guard order(offer_mutex);
    if (generation != local_generation.load()) {
      log("clipboard: a local %s was replaced by a newer copy before it was sent",
          kind == TESK_CLIP_TEXT ? "text" : "picture");
      return;
    }
    const uint64_t fp = clip_fingerprint(kind, data, len);
    {
      std::lock_guard lock(mutex);
      if (fp == fingerprint) return;
      fingerprint = fp;
    }
    std::lock_guard lock(engine_mutex);
    if (engine) tesk_clip_offer(engine, kind, data, len);
  }

  // ---- received items (GUI thread) ----
  void apply(const ItemEvent &item) {
    const uint64_t generation = ++host_generation;  // a picture still decoding is now outdated
    const uint64_t fp = clip_fingerprint(item.kind, item.data, item.len);
    {
      std::lock_guard lock(mutex);
      if (!enabled) {
        log("clipboard: #%u not applied (sync is off)", item.item);
        return;
      }
      if (fp == fingerprint) {
        log("clipboard: #%u is already on the clipboard", item.item);
        return;
      }
      fingerprint = fp;
    }
    if (item.kind == TESK_CLIP_TEXT) {
      backend->set_text(lf_text(QString::fromUtf8(reinterpret_cast<const char *>(item.data),
                                                  static_cast<qsizetype>(item.len))));
      own_change = change_count;
      return;
    }
    QByteArray png(reinterpret_cast<const char *>(item.data), static_cast<qsizetype>(item.len));
    post_job(JobFor::Host, [this, number = item.item, generation, png = std::move(png)] {
      QImage picture;
      if (!decode_png(reinterpret_cast<const uint8_t *>(png.constData()), static_cast<size_t>(png.size()), &picture)) {
        log("clipboard: #%u is not a readable PNG", number);
        return;
      }
      QCoreApplication::postEvent(window.get(),
                                  new PictureEvent(number, generation, png, composite_over_white(picture)));
    });
  }

  void apply_picture(const PictureEvent &e) {
    if (e.generation != host_generation) {
      log("clipboard: #%u not applied (a newer item came first)", e.item);
      return;
    }
    backend->set_image(e.png, e.picture);
    own_change = change_count;
  }

  LogFn log_fn;
  std::mutex offer_mutex;   // outermost: keeps local items offered in the order they were copied
  std::mutex engine_mutex;  // guards the engine pointer's life
  tesk_clip *engine = nullptr;

  mutable std::mutex mutex;  // send, session, fingerprint, enabled
  SendFn send;
  uint32_t session = 0;
  uint64_t fingerprint = 0;
  bool enabled;

  std::unique_ptr<ClipboardBackend> backend;
  std::unique_ptr<ClipboardWindow> window;
  uint64_t change_count = 0;                 // GUI thread
  uint64_t own_change = ~uint64_t{0};        // change_count after our own last change
  uint64_t host_generation = 0;              // GUI thread: items from the host and user copies so far
  std::atomic<uint64_t> local_generation{0};  // local changes so far (written on the GUI thread)

  std::thread worker;
  std::mutex jobs_mutex;
  std::condition_variable jobs_cv;
  std::deque<Job> jobs;
  bool worker_stop = false;
};

bool ClipboardWindow::event(QEvent *e) {
  if (e->type() == ItemEvent::type()) {
    impl_->apply(*static_cast<ItemEvent *>(e));
    return true;
  }
  if (e->type() == PictureEvent::type()) {
    impl_->apply_picture(*static_cast<PictureEvent *>(e));
    return true;
  }
  return QObject::event(e);
}

WinClipboardSync::WinClipboardSync(LogFn log, bool enabled, std::unique_ptr<ClipboardBackend> backend)
    : impl_(std::make_unique<Impl>(log, enabled, std::move(backend))) {}

WinClipboardSync::~WinClipboardSync() { stop(); }

bool WinClipboardSync::start() {
  Impl &s = *impl_;
  if (s.engine) return true;
  if (!s.backend && qobject_cast<QGuiApplication *>(QCoreApplication::instance())) s.backend = make_qt_clipboard_backend();
  if (!s.backend) return false;
  if (!s.window) s.window = std::make_unique<ClipboardWindow>(&s);
  s.backend->watch([&s] { s.on_changed(); });
  {
    std::lock_guard lock(s.jobs_mutex);
    if (!s.worker.joinable()) {
      s.worker_stop = false;
      s.worker = std::thread([&s] { s.worker_loop(); });
    }
  }
  tesk_clip_config cfg{};
  cfg.send = &Impl::on_send;
  cfg.deliver = &Impl::on_deliver;
  cfg.log = &Impl::on_log;
  cfg.user = &s;
  tesk_clip *engine = tesk_clip_create(&cfg);
  std::lock_guard lock(s.engine_mutex);
  s.engine = engine;
  return engine != nullptr;
}

void WinClipboardSync::stop() {
  Impl &s = *impl_;
  {
    std::lock_guard lock(s.jobs_mutex);
    s.worker_stop = true;
    s.jobs.clear();
    s.jobs_cv.notify_all();
  }
  if (s.worker.joinable()) s.worker.join();
  {
    std::lock_guard lock(s.engine_mutex);
    tesk_clip_destroy(s.engine);
    s.engine = nullptr;
  }
  if (s.backend) s.backend->watch(nullptr);
  s.window.reset();  // drops items still queued for it, freeing them
}

void WinClipboardSync::set_enabled(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->enabled = on;
  }
  impl_->log("clipboard sync %s", on ? "on" : "off");
}

bool WinClipboardSync::enabled() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->enabled;
}

void WinClipboardSync::session_up(uint32_t session, uint64_t datagram, SendFn send) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->send = std::move(send);
    impl_->session = session;
  }
  std::lock_guard lock(impl_->engine_mutex);
  if (impl_->engine) tesk_clip_set_session(impl_->engine, session, datagram);
}

void WinClipboardSync::session_down(uint32_t session) {
  {
    std::lock_guard lock(impl_->mutex);
    if (session != 0 && session != impl_->session) return;
    impl_->send = nullptr;
    impl_->session = 0;
  }
  std::lock_guard lock(impl_->engine_mutex);
  if (impl_->engine) tesk_clip_set_session(impl_->engine, 0, 0);
}

int WinClipboardSync::receive(const uint8_t *packet, size_t len) {
  std::lock_guard lock(impl_->engine_mutex);
  return impl_->engine ? tesk_clip_receive(impl_->engine, packet, len) : 0;
}
