#!/usr/bin/python3
# A stand-in logind on the bus that DBUS_SYSTEM_BUS_ADDRESS names. Each
# Inhibit call gets the write end of a pipe of its own and prints
# "inhibit <what>\t<who>\t<why>\t<mode>"; when every copy of that end is
# closed it prints "released <n>" (n counts the calls from 1).
import os
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
</node>
"""

count = 0


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def watch_closed(fd, n):
    def closed(_fd, _cond):
        say("released %d" % n)
        os.close(fd)
        return False
    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, fd, GLib.IOCondition.HUP | GLib.IOCondition.ERR, closed)


def on_call(_conn, _sender, _path, _iface, method, params, invocation):
    global count
    if method != "Inhibit":
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
        return
    count += 1
    say("inhibit " + "\t".join(params.unpack()))
    r, w = os.pipe()
    fds = Gio.UnixFDList()
    fds.append(w)
    os.close(w)
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
    watch_closed(r, count)


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object("/org/freedesktop/login1", node.interfaces[0], on_call, None, None)

    def acquired(_conn, _name):
        say("ready")

    def lost(_conn, _name):
        say("name lost")
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.login1", Gio.BusNameOwnerFlags.NONE, acquired, lost)
    def readable(_channel, _cond):
        if os.read(0, 4096):
            return True
        loop.quit()
        return False

    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IOCondition.HUP | GLib.IOCondition.IN,
                      readable)
    loop.run()


main()
