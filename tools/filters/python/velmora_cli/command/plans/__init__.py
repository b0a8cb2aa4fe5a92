"""The planners of the operations: each turns the options and INPUT's
reader into lazy results by name and the chunk shape they are stored in.
Every planner is `plan(args, source, scheduler, mask) -> Plan`."""
