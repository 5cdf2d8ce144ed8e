// One connection to one host: the Connection (link, audio, live preferences, screens)
// and one HostScreen per host screen window, owning its video pipeline,
// network client, input handler, cursors and their sinks. UI thread only.
#pragma once

#include <QWindow>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/config/settings.h"
#include "app/connection/media_adapters.h"
#include "app/window/button_layout.h"
#include "app/window/floating_button.h"
#include "app/window/placement.h"
#include "app/window/screen_window.h"
#include "media/audio/audio_player.h"
#include "media/cursor/cursor_manager.h"
#include "media/video/pipeline.h"
#include "platform/mailbox.h"
#include "session/input/input_handler.h"
#include "session/link/conn_link.h"
#include "session/net/net_client.h"

class QMenu;
class QScreen;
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

class Connection;

// One host screen and its window. Owns everything it streams with; the
// destructor tears it down (shut_down) and frees the window. It is never freed
// inside its own window's event handler: a removed screen waits in the
// connection's dead list until the event loop is between messages.
class HostScreen : public WindowEvents, public ButtonHost {
 public:
  HostScreen(Connection *connection, int screen);
  ~HostScreen() override;
  HostScreen(const HostScreen &) = delete;
  HostScreen &operator=(const HostScreen &) = delete;

  // Ends the screen in the one order that is safe: input first (it releases
  // what the host holds down), then the network thread (the last user of the
  // pipeline and the mailbox), then the mailbox, then the window's tie to this
  // object. Runs once; later calls do nothing.
  void shut_down();

  // WindowEvents.
  bool window_event(QEvent *e) override;
  void window_exposed() override;
  void window_resized(int width, int height) override;

  // ButtonHost.
  bool button_wanted() const override;
  bool button_closing() const override { return closing; }
  ButtonPos stored_button_pos() const override;
  void store_button_pos(ButtonPos pos) override;
  bool take_button_intro() override;
  bool relative_mouse() const override { return input.relative_wanted(); }
  uint32_t mouse_buttons_down() const override { return input.buttons(); }
  void draw_button(const OverlayButton &look) override;
  void open_button_menu() override;

  // Whether the window is fullscreen (false once it is gone).
  bool fullscreen() const { return window && window->fullscreen(); }
  // Fullscreen on or off, then the pointer clip and the button follow the new size.
  void set_fullscreen(bool on);
  // Stores an added screen's monitor, windowed rectangle, fullscreen and stream settings.
  void save_screen_placement();
  // The title from the connection's name, the link's path and this screen's status or stream.
  void update_title();
  // Relative mouse on or off; leaving it puts the pointer where the host's cursor is.
  void toggle_relative();
  // The cursor for a point of the window: the host's over the picture while streaming.
  QCursor choose_cursor(QPoint client_point);
  void refresh_cursor();
  // The host's cursors are drawn at the picture's scale.
  void update_cursor_scale();

  // The resolution and frame rate popup (hotkey), and the button's full menu.
  void show_stream_popup();
  void show_button_menu();
  // Runs a menu of this window to the command id chosen (0 none). The menu
  // grabs the keyboard itself and its release ends this window's grab too, so
  // the input handler lets go while it is open and takes the keyboard back after.
  uint32_t run_screen_menu(QMenu &menu, const QPoint &at);
  // Carries out a menu command; false when id is none of ours.
  bool on_command(unsigned id);
  // Asks the host for other stream settings (and stores them) when they differ.
  void on_stream_choice(const StreamSettings &choice);

  Connection *app = nullptr;
  int screen = 0;
  ScreenWindow *window = nullptr;  // owned; null once handed to Qt for deletion
  platform::MailboxPtr mailbox;
  VideoPipeline pipeline;
  VideoFrameSink frame_sink{&pipeline};
  CursorAssemblerSink cursor_sink;
  ClipboardSyncSink clipboard_sink{nullptr};  // the main screen's is set by create_session
  NetClient net;
  NetInputSink input_sink{&net};
  PipelineContentView content_view{&pipeline};
  InputHandler input;
  CursorManager cursors;
  bool closing = false;
  int stream_width = 0, stream_height = 0, stream_fps = 0;
  bool stream_seen = false;
  StreamSettings stream;
  std::vector<StreamItem> res_items, fps_items;
  FloatingButton button;

 private:
  bool shut_down_ = false;
};

// One connection: the link, the audio player and the screens. app_run makes
// one and runs the event loop until the main screen closes.
class Connection {
 public:
  AppWindowOptions options;
  ConnLink link;
  AudioPlayer player;
  AudioPlayerSink audio_sink{player};
  bool audio_ok = false;
  AppPrefs prefs;
  uint32_t bitrate_kbps = 0;
  std::unique_ptr<HostScreen> main;
  std::vector<std::unique_ptr<HostScreen>> screens;  // added screens, in the order added
  std::vector<std::unique_ptr<HostScreen>> dead;     // removed, freed between messages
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

// A new screen with its window shown and its network client started; null
// (after telling the user why) when the link or the client cannot start.
std::unique_ptr<HostScreen> create_session(Connection *app, int screen, const StreamSettings &stream,
                                           const WindowStart &start);
// Ends an added screen at once and moves it to the dead list; the main screen
// and a screen already closing are left alone.
void remove_screen(HostScreen *session);
// Frees the removed screens; only between messages, never inside a screen's handler.
void delete_dead(Connection *app);
// The screen with this index (0 the main one), or null.
HostScreen *find_screen(Connection *app, int screen);

// Opens the lowest free added screen (up to three) where its stored placement
// or the free monitors put it; nothing while the main screen is closing.
void add_screen(Connection *app);
// Lays out the floating button of every screen.
void button_update_all(Connection *app);
// Takes the settings file's preferences again and applies those that changed.
void reload_prefs(Connection *app);
