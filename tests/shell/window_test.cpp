// The window and the entry page, in a real window under the test display.
#include <gtest/gtest.h>

#include "shell/shell_fixture.hpp"

namespace velloran::testing {
namespace {

TEST(Window, OpensCentredAtItsSizeWithTitleIconAndDarkHint) {
  FixtureOptions options;
  // What the page's first script sees of the theme and of its window.
  options.shell.on_webview = [](WebKitWebView* view) {
    // Runs at document start in the top frame, before the page's own scripts. It records the dark
    // preference then and the width at DOMContentLoaded.
    WebKitUserScript* script = webkit_user_script_new(
        "window.__atStart = { dark: matchMedia('(prefers-color-scheme: dark)').matches };"
        "document.addEventListener('DOMContentLoaded', () => { window.__atStart.width = innerWidth; });",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    // The content manager keeps its own reference, so this one is dropped here.
    webkit_user_script_unref(script);
  };
  ShellFixture f(std::move(options));
  ASSERT_TRUE(f.wait_loaded());
  EXPECT_EQ(f.js("return window.__atStart;"), Json({{"dark", true}, {"width", 1200}}));
  GtkWindow* w = f.main().gtk;
  EXPECT_STREQ(gtk_window_get_title(w), "Corvek Velloran");
  // The window manager may apply the size later, so this waits for 1200 by 800 rather than reading
  // it once.
  ASSERT_TRUE(f.wait_until([&] {
    int width = 0;
    int height = 0;
    gtk_window_get_size(w, &width, &height);
    return width == 1200 && height == 800;
  }));

  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                          gtk_widget_get_window(GTK_WIDGET(w)));
  GdkRectangle screen;
  gdk_monitor_get_geometry(monitor, &screen);
  int x = 0;
  int y = 0;
  gtk_window_get_position(w, &x, &y);
  // Centred on the window's monitor: a 1920 by 1080 monitor at 0,0 gives x 360 and y 140.
  EXPECT_EQ(x, screen.x + (screen.width - 1200) / 2);
  EXPECT_EQ(y, screen.y + (screen.height - 800) / 2);

  GdkPixbuf* icon = gtk_window_get_icon(w);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));

  gboolean dark = FALSE;
  // The shell sets GTK's prefer-dark setting, and the window plugin reports the same theme.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  EXPECT_TRUE(dark);
  EXPECT_EQ(f.invoke("plugin:window|theme"), Json({{"ok", "dark"}}));
  EXPECT_EQ(f.invoke("plugin:window|title"), Json({{"ok", "Corvek Velloran"}}));
}

TEST(Window, CannotBeMadeSmallerThanItsMinimum) {
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  GtkWindow* w = f.main().gtk;
  // Asks for less than the minimum. After 200 ms the window must still be at least 900 by 600.
  gtk_window_resize(w, 500, 300);
  f.pump(std::chrono::milliseconds(200));
  int width = 0;
  int height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_GE(width, 900);
  EXPECT_GE(height, 600);
  // A size above the opening one is accepted exactly, so no maximum applies at 1500 by 1000.
  gtk_window_resize(w, 1500, 1000);
  EXPECT_TRUE(f.wait_until([&] {
    gtk_window_get_size(w, &width, &height);
    return width == 1500 && height == 1000;
  }));
}

// What a person sees: the dark page with the logo and the product name.
TEST(Window, ShowsTheEntryPage) {
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  EXPECT_EQ(f.js("return document.title;"), "Corvek Velloran");
  EXPECT_EQ(f.js("return document.documentElement.className;"), "app-dark");
  EXPECT_EQ(f.js("return document.querySelector('app-root h1').textContent;"), "Corvek Velloran");
  EXPECT_EQ(f.js("return '__VELLORAN_INTERNALS__' in window;"), true);
  // decode waits for the logo image to load, so a width of 0 means it failed to load.
  ASSERT_EQ(f.js("const img = document.querySelector('app-root img');"
                 "await img.decode(); return img.naturalWidth > 0;"),
            true);

  // Frames reach the X server a little after the page has loaded.
  GdkPixbuf* shot = nullptr;
  // Reads the red, green and blue of pixel (x, y) through the row stride and channel count. It
  // needs a non-null shot.
  auto pixel = [&](int x, int y) {
    const guchar* p = gdk_pixbuf_read_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                      x * gdk_pixbuf_get_n_channels(shot);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Drops the previous capture before taking a new one of the web view's GDK window, so only the
  // last shot is held.
  auto take = [&] {
    if (shot != nullptr) g_object_unref(shot);
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(f.view()));
    shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    return shot != nullptr;
  };
  // The page background, #0b0b0f, in the corners.
  ASSERT_TRUE(f.wait_until([&] {
    if (!take()) return false;
    const auto c = pixel(5, 5);
    // Each channel within 3 of the background colour counts.
    return std::abs(c[0] - 0x0b) < 4 && std::abs(c[1] - 0x0b) < 4 && std::abs(c[2] - 0x0f) < 4;
  }));
  ASSERT_TRUE(f.wait_until([&] {
    if (!take()) return false;
    // The logo's violet-to-teal tile and the light title text in the middle.
    int tile = 0;
    int text = 0;
    const int w = gdk_pixbuf_get_width(shot);
    const int h = gdk_pixbuf_get_height(shot);
    // A band 140 rows by 240 columns around the centre, 33600 pixels. It needs over 1000 tile
    // pixels and over 100 light text pixels.
    for (int y = h / 2 - 80; y < h / 2 + 60; ++y) {
      for (int x = w / 2 - 120; x < w / 2 + 120; ++x) {
        const auto c = pixel(x, y);
        if (c[2] > 150 && c[0] < 150 && c[1] > 80) ++tile;
        if (c[0] > 200 && c[1] > 200 && c[2] > 200) ++text;
      }
    }
    return tile > 1000 && text > 100;
  }));
  // The opposite corner must be dark as well, red below 20.
  const auto corner = pixel(gdk_pixbuf_get_width(shot) - 5, gdk_pixbuf_get_height(shot) - 5);
  EXPECT_LT(corner[0], 20);
  // Releases the last capture that take kept.
  g_object_unref(shot);
}

// The entry page's own listeners: no web-view context menu but where the user
// edits or has selected text, no page zoom, and inside the shell no browser
// shortcuts (while the page's own handlers still see the keys).
TEST(Window, EntryPageGuardsItsKeysMenusAndZoom) {
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  // fire returns defaultPrevented, meaning the entry page's listener blocked the event. seenByPage
  // comes last in the object, after all seven key events.
  const Json got = f.js(R"(
    const fire = (target, event) => { target.dispatchEvent(event); return event.defaultPrevented; };
    const key = (init) => fire(document.body, new KeyboardEvent('keydown', Object.assign({ bubbles: true, cancelable: true }, init)));
    const menu = (target) => fire(target, new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    const input = document.createElement('input');
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', '');
    const selectable = document.createElement('p');
    selectable.className = 'selectable';
    selectable.textContent = 'copy me';
    document.body.append(input, editable, selectable);
    const onPlain = menu(selectable);
    getSelection().selectAllChildren(selectable);
    const onSelected = menu(selectable);
    let seenByPage = 0;
    document.addEventListener('keydown', () => seenByPage++);
    return {
      menuOnBody: menu(document.body), menuOnInput: menu(input), menuOnEditable: menu(editable),
      menuOnSelectable: onPlain, menuOnSelection: onSelected,
      ctrlWheel: fire(document.body, new WheelEvent('wheel', { bubbles: true, cancelable: true, ctrlKey: true })),
      wheel: fire(document.body, new WheelEvent('wheel', { bubbles: true, cancelable: true })),
      ctrlPlus: key({ key: '+', ctrlKey: true }), metaZero: key({ key: '0', metaKey: true }),
      f5: key({ key: 'F5' }), ctrlR: key({ key: 'r', ctrlKey: true }), ctrlP: key({ key: 'P', ctrlKey: true }),
      plainR: key({ key: 'r' }), ctrlA: key({ key: 'a', ctrlKey: true }), seenByPage,
    };
  )");
  // Menus are blocked on the body and on unselected text but not in fields or on a selection.
  // Ctrl+wheel and zoom or reload keys are blocked, while plain r and Ctrl+A are not. The page's
  // listener still saw all seven keys.
  EXPECT_EQ(got, Json::parse(R"({"menuOnBody":true,"menuOnInput":false,"menuOnEditable":false,
    "menuOnSelectable":true,"menuOnSelection":false,"ctrlWheel":true,"wheel":false,"ctrlPlus":true,
    "metaZero":true,"f5":true,"ctrlR":true,"ctrlP":true,"plainR":false,"ctrlA":false,"seenByPage":7})"));
}

}  // namespace
}  // namespace velloran::testing
