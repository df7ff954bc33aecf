#!/usr/bin/python3
# A stand-in StatusNotifierWatcher (with its host) on the session bus. It
# prints "registered" when an item registers (as a host would, it reads the
# menu before it answers: "registered without a menu: <error>" if it cannot)
# and "unregistered" when the item's bus name goes away, and acts on lines on
# its standard input:
#   tooltip   prints "tooltip <the item's tooltip title>"
#   await tooltip <text>  prints "tooltip <text>" once the title is that text,
#             read again at each NewToolTip of the item
#   icon      prints "icon" and each image's size, "<w>x<h>" (or "bad" when its
#             data is not 32 bits per pixel)
#   items     prints "items " and the menu's labels joined by tabs ("-" for a separator)
#   activate  calls the item's Activate (a left click), prints "activated"
#   click <n> sends "clicked" to the n-th entry of the menu (from 0), prints "clicked"
#   menu <method> <arguments>  calls that DBusMenu method with the arguments
#             in GVariant text, prints "menu <the reply in GVariant text>"
#   updates   prints "updates " and the menu's ItemsPropertiesUpdated since the
#             last "updates", each in GVariant text, joined by " | "
import os
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

bus = None
item = None  # (bus name, object path)
watch = 0
signals = []  # subscriptions to the item's signals
updates = []  # the menu's ItemsPropertiesUpdated, not yet printed
awaited = None  # the tooltip an "await tooltip" waits for


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def gone(_conn, _name):
    global item, watch
    if item is None:
        return
    say("unregistered")
    Gio.bus_unwatch_name(watch)
    for s in signals:
        bus.signal_unsubscribe(s)
    signals.clear()
    item, watch = None, 0


def check_awaited():
    global awaited
    if awaited is not None and item_property("ToolTip")[2] == awaited:
        say("tooltip " + awaited)
        awaited = None


def on_call(_conn, sender, _path, _iface, method, params, invocation):
    global item, watch
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if service.startswith("/"):
            item = (sender, service)
        else:
            item = (service, "/StatusNotifierItem")
        watch = Gio.bus_watch_name_on_connection(bus, item[0], Gio.BusNameWatcherFlags.NONE, None, gone)
        signals.append(bus.signal_subscribe(item[0], "org.kde.StatusNotifierItem", "NewToolTip", item[1], None,
                                            Gio.DBusSignalFlags.NONE, lambda *_: check_awaited()))
        signals.append(bus.signal_subscribe(item[0], "com.canonical.dbusmenu", "ItemsPropertiesUpdated", None, None,
                                            Gio.DBusSignalFlags.NONE,
                                            lambda *args: updates.append(args[5].print_(False))))
        try:
            menu_entries()
            say("registered")
        except GLib.Error as e:
            say("registered without a menu: " + e.message)
    invocation.return_value(None)


def on_property(_conn, _sender, _path, _iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [item[0] + item[1]] if item else [])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def item_value(name):
    reply = bus.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), None,
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.get_child_value(0).get_variant()


def item_property(name):
    return item_value(name).unpack()


def menu_entries():
    menu = item_property("Menu")
    reply = bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _revision, (_id, _props, children) = reply.unpack()
    return menu, children


def command(line):
    global awaited
    words = line.split()
    if not words or item is None:
        say("no item")
        return
    if words[0] == "tooltip":
        say("tooltip " + item_property("ToolTip")[2])
    elif words[:2] == ["await", "tooltip"]:
        awaited = line.split(None, 2)[2] if len(words) > 2 else ""
        check_awaited()
    elif words[0] == "menu":
        method, args = line.split(None, 2)[1:] if len(words) > 2 else (words[1], "()")
        reply = bus.call_sync(item[0], item_property("Menu"), "com.canonical.dbusmenu", method,
                              GLib.Variant.parse(None, args, None, None), None, Gio.DBusCallFlags.NONE, 5000, None)
        say("menu " + reply.print_(False))
    elif words[0] == "updates":
        say("updates " + " | ".join(updates))
        updates.clear()
    elif words[0] == "icon":
        # Measured, not unpacked: a list of every byte costs a busy machine seconds.
        sizes, images = [], item_value("IconPixmap")
        for image in (images.get_child_value(k) for k in range(images.n_children())):
            w, h = image.get_child_value(0).get_int32(), image.get_child_value(1).get_int32()
            sizes.append("%dx%d" % (w, h) if image.get_child_value(2).n_children() == w * h * 4 else "bad")
        say(" ".join(["icon"] + sizes))
    elif words[0] == "items":
        _menu, children = menu_entries()
        labels = ["-" if props.get("type") == "separator" else props.get("label", "") for _id, props, _c in children]
        say("items " + "\t".join(labels))
    elif words[0] == "activate":
        bus.call_sync(item[0], item[1], "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)),
                      None, Gio.DBusCallFlags.NONE, 5000, None)
        say("activated")
    elif words[0] == "click":
        menu, children = menu_entries()
        entry = children[int(words[1])][0]
        bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), 0)), None,
                      Gio.DBusCallFlags.NONE, 5000, None)
        say("clicked")


def main():
    global bus
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_property, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: say("ready"), lambda *_: loop.quit())

    pending = [b""]

    def readable(_channel, _cond):
        data = os.read(0, 4096)
        if not data:
            loop.quit()
            return False
        pending[0] += data
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            try:
                command(line.decode().strip())
            except GLib.Error as e:
                say("error " + e.message)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      readable)
    loop.run()


main()
