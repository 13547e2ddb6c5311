#!/usr/bin/python3
"""A stand-in for the desktop's file manager on the session bus.

It owns org.freedesktop.FileManager1 and notes each ShowItems call (its
addresses, one line each) in the file named by its first argument, then
runs until it is killed.
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
</interface></node>"""


def main(record):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)

    def call(connection, sender, path, interface, method, parameters, invocation):
        uris, _ = parameters.unpack()
        with open(record, "a", encoding="utf-8") as out:
            for uri in uris:
                out.write("%s %s\n" % (method, uri))
        invocation.return_value(None)

    def acquired(connection, name):
        connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], call, None, None)

    def owned(connection, name):
        with open(record + ".ready", "w") as out:
            out.write("ready\n")

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     acquired, owned, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main(sys.argv[1])
