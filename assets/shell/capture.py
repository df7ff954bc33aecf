# Lets the person pick a part of the screen and saves it as PNG.
# In:  TESSARY_CAPTURE_OUT (the PNG to write), TESSARY_CAPTURE_HINT (a line
#      shown until a drag starts), TESSARY_CAPTURE_AUTO ("x,y,w,h": saved
#      without asking).
# Out: the last line is "saved" or "cancelled"; any error ends with a
#      non-zero exit code.
import os
import sys

# Device pixels, on the X11 display: the screen picture and the overlay
# share one set of coordinates.
os.environ["GDK_BACKEND"] = "x11"
os.environ["GDK_SCALE"] = "1"
os.environ["GDK_DPI_SCALE"] = "1"

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
gi.require_version("Pango", "1.0")
gi.require_version("PangoCairo", "1.0")
from gi.repository import Gdk, Gtk, Pango, PangoCairo  # noqa: E402

import cairo  # noqa: E402

DIM_ALPHA = 110 / 255
FRAME = (64 / 255, 156 / 255, 255 / 255)
LABEL_BOX = (20 / 255, 20 / 255, 20 / 255, 200 / 255)
LABEL_FONT = "Segoe UI, Sans 11"
MIN_SIDE = 4

out_path = os.environ["TESSARY_CAPTURE_OUT"]
hint = os.environ.get("TESSARY_CAPTURE_HINT", "")
auto = os.environ.get("TESSARY_CAPTURE_AUTO", "")

ok, _ = Gtk.init_check(sys.argv)
display = Gdk.Display.get_default()
if not ok or display is None:
    sys.exit("cannot open the X display %r" % os.environ.get("DISPLAY", ""))

root = Gdk.get_default_root_window()
screen_w, screen_h = root.get_width(), root.get_height()
picture = Gdk.pixbuf_get_from_window(root, 0, 0, screen_w, screen_h)
if picture is None:
    sys.exit("could not take a picture of the screen")


def save(x, y, w, h):
    if x < 0 or y < 0 or w <= 0 or h <= 0 or x + w > screen_w or y + h > screen_h:
        raise ValueError("%d,%d,%d,%d is not inside the %dx%d screen" % (x, y, w, h, screen_w, screen_h))
    picture.new_subpixbuf(x, y, w, h).savev(out_path, "png", [], [])


if auto:
    x, y, w, h = (int(part) for part in auto.split(","))
    save(x, y, w, h)
    print("saved")
    sys.exit(0)

# The dimmed copy, made once.
dimmed = cairo.ImageSurface(cairo.FORMAT_ARGB32, screen_w, screen_h)
cr = cairo.Context(dimmed)
Gdk.cairo_set_source_pixbuf(cr, picture, 0, 0)
cr.paint()
cr.set_source_rgba(0, 0, 0, DIM_ALPHA)
cr.paint()
del cr

state = {"start": None, "rect": None, "saved": False}


def label(cr, text, x, y, centre_in=None):
    layout = PangoCairo.create_layout(cr)
    layout.set_font_description(Pango.FontDescription.from_string(LABEL_FONT))
    layout.set_text(text, -1)
    tw, th = layout.get_pixel_size()
    if centre_in is not None:
        left, width = centre_in
        x = left + (width - (tw + 12)) // 2
    cr.set_source_rgba(*LABEL_BOX)
    cr.rectangle(x, y, tw + 12, th + 6)
    cr.fill()
    cr.set_source_rgb(1, 1, 1)
    cr.move_to(x + 6, y + 3)
    PangoCairo.show_layout(cr, layout)


def primary_area():
    monitor = display.get_primary_monitor() or display.get_monitor(0)
    if monitor is None:
        return 0, 0, screen_w
    g = monitor.get_geometry()
    return g.x, g.y, g.width


def on_draw(widget, cr):
    cr.set_source_surface(dimmed, 0, 0)
    cr.paint()
    rect = state["rect"]
    if rect and rect[2] > 0 and rect[3] > 0:
        x, y, w, h = rect
        cr.save()
        cr.rectangle(x, y, w, h)
        cr.clip()
        Gdk.cairo_set_source_pixbuf(cr, picture, 0, 0)
        cr.paint()
        cr.restore()
        cr.set_source_rgb(*FRAME)
        cr.set_line_width(2)
        cr.rectangle(x - 1, y - 1, w + 2, h + 2)
        cr.stroke()
        label(cr, "%d × %d" % (w, h), x, max(0, y - 30))
    elif hint:
        left, top, width = primary_area()
        label(cr, hint, 0, top + 24, centre_in=(left, width))
    return True


def span(px, py):
    sx, sy = state["start"]
    px = min(max(int(px), 0), screen_w)
    py = min(max(int(py), 0), screen_h)
    return min(sx, px), min(sy, py), abs(px - sx), abs(py - sy)


def on_press(widget, event):
    if event.button == 3:
        Gtk.main_quit()
    elif event.button == 1:
        state["start"] = (int(event.x), int(event.y))
        state["rect"] = None
        widget.queue_draw()
    return True


def on_motion(widget, event):
    if state["start"] is not None:
        state["rect"] = span(event.x, event.y)
        widget.queue_draw()
    return True


def on_release(widget, event):
    if event.button != 1 or state["start"] is None:
        return True
    x, y, w, h = span(event.x, event.y)
    state["start"] = None
    if w < MIN_SIDE or h < MIN_SIDE:
        state["rect"] = None
        widget.queue_draw()
        return True
    save(x, y, w, h)
    state["saved"] = True
    Gtk.main_quit()
    return True


def on_key(widget, event):
    if event.keyval == Gdk.KEY_Escape:
        Gtk.main_quit()
    return True


def take_input(widget, event):
    # Pointer and keyboard come here until the form closes.
    seat = display.get_default_seat()
    seat.grab(widget.get_window(), Gdk.SeatCapabilities.ALL, True, None, None, None, None)
    widget.get_window().focus(Gdk.CURRENT_TIME)
    return False


form = Gtk.Window(type=Gtk.WindowType.POPUP)
form.set_title("Tessary capture")
form.set_decorated(False)
form.set_keep_above(True)
form.set_skip_taskbar_hint(True)
form.set_app_paintable(True)
form.move(0, 0)
form.set_default_size(screen_w, screen_h)
form.resize(screen_w, screen_h)
form.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK |
                Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.KEY_PRESS_MASK)
form.connect("draw", on_draw)
form.connect("button-press-event", on_press)
form.connect("button-release-event", on_release)
form.connect("motion-notify-event", on_motion)
form.connect("key-press-event", on_key)
form.connect("map-event", take_input)
form.connect("realize", lambda w: w.get_window().set_cursor(Gdk.Cursor.new_from_name(display, "crosshair")))
form.show_all()
Gtk.main()
print("saved" if state["saved"] else "cancelled")
