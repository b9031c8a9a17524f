#!/usr/bin/env python3
"""The tray tests' side of a private session bus.

  tray_bus.py watch                 stands in for the desktop's StatusNotifierWatcher: prints
                                    {"watching": true} once it owns the name, then one JSON line
                                    {"service", "path"} per item that registers
  tray_bus.py menu SERVICE PATH     prints the item's menu as JSON: [{"id", "label"}, ...]
  tray_bus.py click SERVICE PATH LABEL
                                    sends "clicked" to the visible item with that label (prints
                                    nothing)
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER = """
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
TIMEOUT_MS = 20000


def watch():
    items = []
    interface = Gio.DBusNodeInfo.new_for_xml(WATCHER).interfaces[0]

    def on_call(connection, sender, path, name, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            (argument,) = parameters.unpack()
            service, item_path = (sender, argument) if argument.startswith("/") else (argument, "/StatusNotifierItem")
            items.append(service + item_path)
            print(json.dumps({"service": service, "path": item_path}), flush=True)
            connection.emit_signal(None, path, name, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service + item_path,)))
        invocation.return_value(None)

    def on_get(connection, sender, path, name, prop):
        return {
            "RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0),
        }[prop]

    def on_bus(connection, _name):
        connection.register_object("/StatusNotifierWatcher", interface, on_call, on_get, None)

    def on_name(_connection, _name):
        print(json.dumps({"watching": True}), flush=True)

    def on_lost(_connection, _name):
        sys.exit(1)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, on_lost)
    GLib.MainLoop().run()


def menu_items(bus, service, path):
    (menu_path,) = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                                 GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()
    _revision, (_root, _properties, children) = bus.call_sync(
        service, menu_path, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
        GLib.VariantType("(u(ia{sv}av))"), Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()
    items = [{"id": child[0], "label": child[1].get("label", "")}
             for child in children if child[1].get("visible", True)]
    return menu_path, items


def main():
    command = sys.argv[1]
    if command == "watch":
        return watch()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    menu_path, items = menu_items(bus, sys.argv[2], sys.argv[3])
    if command == "menu":
        print(json.dumps(items, ensure_ascii=False))
        return
    if command == "click":
        (item,) = [item for item in items if item["label"] == sys.argv[4]]
        # Sent as a tray host sends it, without waiting for an answer ("Quit" ends the program).
        message = Gio.DBusMessage.new_method_call(sys.argv[2], menu_path, "com.canonical.dbusmenu", "Event")
        message.set_body(GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("i", 0), 0)))
        message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        bus.send_message(message, Gio.DBusSendMessageFlags.NONE)
        bus.flush_sync(None)
        return
    sys.exit("unknown command " + command)


main()
