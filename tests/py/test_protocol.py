"""The protocol manager, its records and enumerations, and the module RPC records."""
import json
import threading

import pytest

import zelk

P = zelk.ZELKProtocolManager


def decode(response):
    j = json.loads(response)
    record = bytes(j["response_data"]).decode()
    return j, json.loads(record), record


def test_enumerations_and_class_texts():
    assert [int(v) for v in (zelk.ZELKFrameType.Data, zelk.ZELKFrameType.Error)] == [0, 4]
    assert repr(zelk.ZELKProtocolType.Private) == "ZELKProtocolType.Private"
    assert int(zelk.ZELKSecurityLevel.Military) == 3
    assert zelk.ZELKFrameType.__doc__ == "Frame type enumeration"
    assert zelk.ZELKConnectionState.__doc__ == "Connection state"
    assert "no operations" in zelk.ZELKFrameParser.__doc__
    assert "no operations" in zelk.ZELKFrameBuilder.__doc__
    for cls in ("ZELKFrameHeader", "ZELKProtocolStats", "ZELKConnectionInfo", "ZELKConnectionStats",
                "ZELKFrameParser", "ZELKFrameBuilder", "ZELKModuleRPC", "ZELKModuleClient"):
        with pytest.raises(TypeError):
            getattr(zelk, cls)()
    assert "ZELKProtocolManager" in zelk.protocol.__all__
    assert not hasattr(zelk, "module_rpc")


def test_sends_number_count_and_escape():
    m = P()
    assert int(m.default_protocol_py) == 0
    frames, records = 0, 0
    for i, target in enumerate(['a"b', "line\nfeed\x01", "\x7fdel", "héllo"]):
        j, rec, raw = decode(m.send_message(target, bytes([i, 255])))
        assert j["success"] is True and j["sequence_number"] == i and j["target_id"] == target
        assert rec["status"] == "delivered" and rec["hops"] if "hops" in rec else True
        assert rec["delivery"] == {"delivered_at": j["timestamp"], "hops": 1, "route": ["protocol_manager", target]}
        assert (rec["target"], rec["source"], rec["frame_type"], rec["payload_size"], rec["protocol"]) == (
            target, "protocol_manager", "Data", 2, "Global")
        frame = {"header": {"version": 1, "frame_type": "Data", "sequence_number": i, "length": 2,
                            "timestamp": j["timestamp"], "flags": 0, "auth_tag_offset": 0},
                 "payload": [i, 255], "source_id": "protocol_manager", "target_id": target}
        frames += len(json.dumps(frame, separators=(",", ":"), ensure_ascii=False).encode())
        records += len(raw.encode())
    raw_target = m.send_message("\x01", b"")
    assert b'"target_id":"\\u0001"' in raw_target
    s = m.stats_py
    assert (s.messages_sent, s.messages_received, s.errors, s.reserved) == (5, 5, 0, 0)
    assert s.bytes_received >= records
    assert P().send_message("x", b"").startswith(b'{"success":true,"sequence_number":0,')
    with pytest.raises(TypeError):
        m.send_message("x", bytearray(b"a"))
    with pytest.raises(TypeError):
        m.send_message("x", [1])


def test_initialize_flags_and_connections():
    m = P()
    m.initialize(zelk.ZELKProtocolConfig(use_private_protocol=True))
    assert repr(m.default_protocol_py) == "ZELKProtocolType.Private"
    _, rec, _ = decode(m.send_message_with_flags("t", b"x", zelk.ZELKMessageFlags()))
    assert rec["protocol"] == "Private"
    _, rec, _ = decode(m.send_message_with_flags(target="t", data=b"", _flags=zelk.ZELKMessageFlags()))
    assert rec["payload_size"] == 0
    with pytest.raises(TypeError):
        m.send_message_with_flags("t", b"x", None)
    c = zelk.ZELKProtocolConfig()
    assert c.use_private_protocol is False
    c.use_private_protocol = True
    m.initialize(config=zelk.ZELKProtocolConfig())
    assert int(m.default_protocol_py) == 0
    assert m.get_connection_info("any") is None
    assert m.close_connection("any") is False
    frame = zelk.ZELKFrame(zelk.ZELKFrameType.Ack, b"abc", "me", "you")
    record = json.loads(m.build_response_data("t", frame, 7, 99))
    assert (record["frame_type"], record["payload_size"], record["sequence"], record["timestamp"]) == ("Ack", 3, 7, 99)
    assert record["delivery"]["route"] == ["me", "t"]
    with pytest.raises(OverflowError):
        m.build_response_data("t", frame, -1, 0)


def test_module_rpc_records():
    e = zelk.ZELKModuleEndpoint("")
    assert e.get_module_name() == ""
    assert e.list_methods() == [] and e.list_methods() == []
    assert zelk.ZELKModuleEndpoint(module_name="m").get_module_name() == "m"
    zelk.ZELKMethodCall("m", b"")
    zelk.ZELKMethodCall("m", bytearray(b"x"))
    zelk.ZELKMethodCall(method_name="m", params=[0, 255])
    with pytest.raises(TypeError):
        zelk.ZELKMethodCall("m", "text")
    with pytest.raises(OverflowError):
        zelk.ZELKMethodCall("m", [256])
    zelk.ZELKMethodResponse()
    with pytest.raises(TypeError):
        zelk.ZELKMethodResponse(1)
