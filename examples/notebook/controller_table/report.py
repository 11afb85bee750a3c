"""A hand-written guarded route: note counts per author, for the "admin" role only."""

from fastapi import Depends
from sqlalchemy import func, true
from sqlmodel import select
from sqlmodel.ext.asyncio.session import AsyncSession

from notebook import get_engine_name
from notebook.entity_table.nb_note import NbNote
from varnolt_core.auth.secure_router import SecureRouter
from varnolt_core.tools.tenant_guard import TenantManager
from varnolt_core.utils.response_utils import ResponseUtil

Report_Controller = SecureRouter(prefix="/v1/report", tags=["报表"], db_config_name=get_engine_name())


@Report_Controller.get("/notes", auth_role="admin", summary="每位作者的笔记数量")
async def note_counts(db: AsyncSession = Depends(Report_Controller.get_async_session)):
    # the caller's tenant only, when tenancy is on (every row otherwise)
    condition = TenantManager.apply_tenant_condition(db_model=NbNote, conditions=true())
    statement = select(NbNote.create_by, func.count()).where(condition).group_by(NbNote.create_by)
    rows = await db.execute(statement)
    counts = {author or "": count for author, count in rows.all()}
    return ResponseUtil.success(name="note_counts", message="统计成功", data=counts)
