"""Enumeration utilities of varnolt_core: labelled enumerations and value resolution."""
