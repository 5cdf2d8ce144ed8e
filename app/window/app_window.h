// One connection to one host: the App (link, audio, live preferences, screens)
// and one Session per host screen window, each with its video pipeline,
// network client, input handler and cursors. UI thread only.
#pragma once

#include <QWindow>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/config/settings.h"
#include "app/window/button_layout.h"
#include "app/window/placement.h"
#include "media/audio/audio_player.h"
#include "media/cursor/cursor_manager.h"
#include "media/video/pipeline.h"
#include "platform/mailbox.h"
#include "session/input/input_handler.h"
#include "session/link/conn_link.h"
#include "app/connection/media_adapters.h"
#include "session/net/net_client.h"

class QScreen;
class ScreenWindow;
struct StreamItem;

// Built by the client role driver and taken by value by app_run.
struct AppWindowOptions {
  LinkOptions link;
  uint32_t lan_id = 0;        // the host's LAN id when the LAN search found it
  NetOptions net;             // per connection: bitrate, codec, audio, two-way pairing
  StreamSettings stream;      // requested for the main screen
  AppPrefs prefs;             // at the start of the connection
  std::u16string display_name;
  bool fullscreen = false;
  int32_t host_width = 0, host_height = 0;  // from the LAN search, 0 unknown
  bool return_to_dialog = false;            // a refusal ends quietly with a failed result
};

// How the connection ended (filled only when the main window was created).
struct AppRunResult {
  bool failed = false;          // the host refused this PC and return_to_dialog was set
  std::u16string message;       // the refusal text
  bool disconnected = false;    // the user chose Disconnect
};

struct BitrateItem {
  uint32_t kbps = 0;  // 0 = the host's default
  std::u16string label;
};

struct App;

struct Session {
  App *app = nullptr;
  int screen = 0;
  ScreenWindow *window = nullptr;
  platform::MailboxPtr mailbox;
  VideoPipeline pipeline;
  VideoFrameSink frame_sink{&pipeline};
  CursorAssemblerSink cursor_sink;
  std::unique_ptr<ClipboardSyncSink> clipboard_sink;
  NetClient net;
  NetInputSink input_sink{&net};
  PipelineContentView content_view{&pipeline};
  InputHandler input;
  CursorManager cursors;
  bool fullscreen = false;
  bool closing = false;
  bool user_sized = false;
  QRect asked_geometry;  // the client rectangle this program last asked for
  QRect saved_geometry;
  bool placement_saved = false;
  QRect windowed_rect;
  bool has_windowed_rect = false;
  int stream_width = 0, stream_height = 0, stream_fps = 0;
  bool stream_seen = false;
  StreamSettings stream;
  std::vector<StreamItem> res_items, fps_items;
  // Floating button.
  ButtonRect button_rect;
  OverlayButton button_last;
  bool button_hover = false, button_pressed = false, button_dragging = false, button_menu_open = false;
  int press_x = 0, press_y = 0, press_left = 0, press_top = 0;
  ButtonPos live_pos;
  bool gliding = false;
  ButtonPos glide_from, glide_to;
  uint64_t glide_start_ms = 0, pulse_start_ms = 0;
  bool timer_on = false;
  int timer_id = 0;

  Session();
  ~Session();
};

struct App {
  AppWindowOptions options;
  ConnLink link;
  AudioPlayer player;
  AudioPlayerSink audio_sink{player};
  bool audio_ok = false;
  AppPrefs prefs;
  uint32_t bitrate_kbps = 0;
  Session *main = nullptr;
  std::vector<Session *> screens;
  std::vector<Session *> dead;
  std::vector<BitrateItem> bitrate_items;
  bool failed = false;
  std::u16string message;
  bool host_noted = false;
  bool disconnected = false;
  bool main_gone = false;
};

// Where create_session puts a new window.
struct WindowStart {
  QScreen *monitor = nullptr;
  bool remembered = false;
  QRect window;         // with remembered: the outer rectangle
  bool fullscreen = false;
  int cascade = 0;      // offset at 96 DPI added to a default rectangle
};

// What a screen asks the host for, from its stream settings and its monitor:
// mode 1 keeps the host's size (display mode 2) within the monitor's, mode 2 an
// explicit size, mode 0 the monitor's; frame rate given, else the monitor's, else 60.
struct StreamRequest {
  uint16_t width = 0, height = 0, fps = 60;
  uint8_t display_mode = 1;
};
StreamRequest stream_request(const StreamSettings &s, int mon_w, int mon_h, int refresh);

inline constexpr int kMinClientWidth96 = 320;
inline constexpr int kMinClientHeight96 = 200;

// Runs the connection; true only when the main window could not be created
// (result then untouched). result may be null.
bool app_run(AppWindowOptions options, AppRunResult *result);

Session *create_session(App *app, int screen, const StreamSettings &stream, const WindowStart &start);
void remove_screen(Session *session);
void delete_dead(App *app);
Session *find_screen(App *app, int screen);

// Screens, placement, fullscreen, title and cursor.
void add_screen(App *app);
void track_windowed_rect(Session *s);
// Moves and sizes the window's client area to client and remembers it as
// asked for, so that note_user_geometry does not take it for the user's.
void ask_geometry(Session *s, const QRect &client);
// Called on every move and resize: a windowed geometry other than the one
// last asked for is the user's (or the window manager's on the user's
// behalf), and sets user_sized so the first stream report leaves it alone.
void note_user_geometry(Session *s);
void save_screen_placement(Session *s);
void set_fullscreen(Session *s, bool on);
void update_title(Session *s);
void toggle_relative(Session *s);
QCursor choose_cursor(Session *s, QPoint client_point);
void refresh_cursor(Session *s);
void update_cursor_scale(Session *s);
bool monitor_mode(QScreen *screen, int *width, int *height, int *refresh);
std::vector<MonitorDesc> list_monitors();

// Floating button.
bool button_shown(const Session *s);
void button_update(Session *s);
void button_update_all(App *app);
bool button_handle(Session *s, QEvent *event);
void button_on_timer(Session *s);
void button_reset_position(Session *s);
void button_on_stream(Session *s);
void ensure_timer(Session *s);

// Menus and commands.
void show_stream_popup(Session *s);
void show_button_menu(Session *s);
bool on_command(Session *s, unsigned id);
void on_stream_choice(Session *s, const StreamSettings &choice);
void reload_prefs(App *app);

// The screen window: an OpenGL surface the video pipeline draws into from the
// network thread; every event goes to its Session first.
class ScreenWindow : public QWindow {
 public:
  explicit ScreenWindow(Session *session);
  Session *session() const { return session_; }
  void detach() { session_ = nullptr; }
  double dpi() const;

 protected:
  bool event(QEvent *e) override;
  void exposeEvent(QExposeEvent *e) override;
  void resizeEvent(QResizeEvent *e) override;

 private:
  Session *session_;
};
